// Owns one memory mapping and unmaps it when it goes out of scope.
#pragma once

#include <cstddef>

#include "kiv/base/export.hpp"

namespace kiv::base {

class KIV_EXPORT MemoryMapping {
 public:
  MemoryMapping() = default;
  // Takes over the `size` bytes mapped at `data` (a null `data` owns nothing).
  MemoryMapping(void* data, std::size_t size) : data_(static_cast<std::byte*>(data)), size_(size) {}
  ~MemoryMapping();
  MemoryMapping(MemoryMapping&& other) noexcept;
  MemoryMapping& operator=(MemoryMapping&& other) noexcept;
  MemoryMapping(const MemoryMapping&) = delete;
  MemoryMapping& operator=(const MemoryMapping&) = delete;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Gives the mapping up without unmapping it: it stays mapped for the life of the process,
  // or until whoever took it over unmaps or moves it.
  void release() noexcept;

 private:
  void unmap() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kiv::base
