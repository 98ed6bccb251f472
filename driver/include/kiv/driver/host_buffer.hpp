// Page-aligned, pre-faulted, zero-filled host memory that the device can be given access to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

class HostBuffer {
 public:
  // Maps `size` bytes (private, anonymous, huge pages where offered, pre-faulted for
  // writing) and zero-fills them. A mapping the
  // system refuses, including one of size 0, fails with Io "allocate pinned host buffer".
  static std::expected<HostBuffer, DriverError> create(std::size_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  // Unmaps the buffer; every attachment of it must have ended before.
  ~HostBuffer();

  // Exactly `size` bytes from the first byte of the mapping.
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  HostBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release() noexcept;

  std::uint8_t* data_;  // null once moved from
  std::size_t size_;
};

}  // namespace kiv::driver
