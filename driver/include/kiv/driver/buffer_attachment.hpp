// Keeps one host buffer index attached to a device for exactly as long as it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "kiv/driver/device.hpp"
#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

class BufferAttachment {
 public:
  // Device::attach_buffer; on failure nothing is attached and nothing will be detached.
  // The device must outlive the attachment.
  [[nodiscard]] static std::expected<BufferAttachment, DriverError> create(const Device& device,
                                                                           std::uint32_t index,
                                                                           const void* address,
                                                                           std::size_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  // Detaches the index; a failing detach goes unnoticed.
  ~BufferAttachment();

  std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(const Device& device, std::uint32_t index) : device_(&device), index_(index) {}
  void release() noexcept;

  const Device* device_;  // null once moved from
  std::uint32_t index_;
};

}  // namespace kiv::driver
