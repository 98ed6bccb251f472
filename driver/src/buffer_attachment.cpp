#include "kiv/driver/buffer_attachment.hpp"

#include <sys/ioctl.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "kernel_requests.hpp"
#include "kiv/base/try.hpp"

namespace kiv::driver {

std::expected<void, DriverError> Device::attach_buffer(std::uint32_t index, const void* address,
                                                       std::size_t size) const {
  // The too-large check comes first; neither failure reaches the kernel driver.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachBufferData data{index, static_cast<std::uint32_t>(size),
                        reinterpret_cast<std::uintptr_t>(address)};
  return ioctl_pointer(requests::kAttachHostBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) const noexcept {
  (void)::ioctl(node_.get(), requests::kDetachHostBuffer, static_cast<unsigned long>(index));
}

std::expected<void, DriverError> Device::detach_all_buffers() const {
  return ioctl_value(requests::kDetachAllHostBuffers, 0, "detach all host buffers");
}

std::expected<BufferAttachment, DriverError> BufferAttachment::create(const Device& device,
                                                                      std::uint32_t index,
                                                                      const void* address,
                                                                      std::size_t size) {
  KIV_TRY(device.attach_buffer(index, address, size));
  return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

BufferAttachment::~BufferAttachment() {
  release();
}

void BufferAttachment::release() noexcept {
  if (device_ == nullptr) return;
  device_->detach_buffer(index_);
  device_ = nullptr;
}

}  // namespace kiv::driver
