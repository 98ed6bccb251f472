// Page-aligned, pre-faulted, zero-filled host memory that the device can be given access to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kiv/base/memory_mapping.hpp"
#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

class HostBuffer {
 public:
  // Maps `size` bytes (private, anonymous, huge pages where offered, pre-faulted for
  // writing) and zero-fills them. A mapping the
  // system refuses, including one of size 0, fails with Io "allocate pinned host buffer".
  // Error kinds: io.
  [[nodiscard]] static std::expected<HostBuffer, DriverError> create(std::size_t size);

  // Exactly `size` bytes from the first byte of the mapping.
  std::span<const std::uint8_t> bytes() const { return {data(), mapping_.size()}; }
  std::span<std::uint8_t> bytes_mut() { return {data(), mapping_.size()}; }
  std::size_t size() const { return mapping_.size(); }

  // Gives the memory up without unmapping it: it stays mapped, unused, for the life of the
  // process, for a device that could not be detached from it may still write there. The
  // buffer is empty afterwards.
  void abandon() noexcept { mapping_.release(); }

 private:
  explicit HostBuffer(base::MemoryMapping mapping) : mapping_(std::move(mapping)) {}
  std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(mapping_.data()); }

  // Unmapped when the buffer goes; every attachment of it must have ended before.
  base::MemoryMapping mapping_;
};

}  // namespace kiv::driver
