#include "kiv/driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace kiv::driver {

std::expected<HostBuffer, DriverError> HostBuffer::create(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return std::unexpected(io_error("allocate pinned host buffer"));
  std::memset(data, 0, size);
  return HostBuffer(static_cast<std::uint8_t*>(data), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  release();
}

void HostBuffer::release() noexcept {
  if (data_ == nullptr) return;
  (void)::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kiv::driver
