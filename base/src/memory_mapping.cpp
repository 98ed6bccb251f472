/*
 * Unmaps an owned range once: a move leaves null in its source and unmap ends in release, so an
 * emptied owner skips munmap.
 */
#include "kiv/base/memory_mapping.hpp"

#include <sys/mman.h>

#include <utility>

namespace kiv::base {

MemoryMapping::~MemoryMapping() {
  unmap();
}

MemoryMapping::MemoryMapping(MemoryMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryMapping& MemoryMapping::operator=(MemoryMapping&& other) noexcept {
  if (this != &other) {
    // The mapping held so far must go before its address and size are overwritten.
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MemoryMapping::release() noexcept {
  data_ = nullptr;
  size_ = 0;
}

void MemoryMapping::unmap() noexcept {
  if (data_ != nullptr) (void)::munmap(data_, size_);
  release();
}

}  // namespace kiv::base
