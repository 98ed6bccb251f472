/*
 * Attaches host memory to the device under a buffer index by kernel request, and ties that
 * attachment to the life of an object. Both create functions go through attach_buffer and return
 * an object only once it has succeeded. The destructor and move assignment undo the attachment
 * through release, which calls detach. A move hands over the device pointer, and a null pointer
 * means there is nothing left to detach.
 */
#include "buffer_attachment.hpp"

#include <sys/ioctl.h>

#include <cstdint>
#include <utility>

#include "kernel_requests.hpp"
#include "kiv/base/try.hpp"
#include "kiv/log/log.hpp"
#include "kiv/package/device_facts.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";

}  // namespace

std::expected<void, DriverError> check_attachable_size(std::size_t size) {
  if (size > package::kMaxHostBufferBytes) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  return {};
}

std::expected<void, DriverError> Device::attach_buffer(std::uint32_t index, const void* address,
                                                       std::size_t size) const {
  // The too-large check comes first; neither failure reaches the kernel driver.
  KIV_TRY(check_attachable_size(size));
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  // The request carries the size in 32 bits, so the limit check has to come before this narrowing.
  AttachBufferData data{index, static_cast<std::uint32_t>(size),
                        reinterpret_cast<std::uintptr_t>(address)};
  return ioctl_pointer(requests::kAttachHostBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) const noexcept {
  (void)detach(index);
}

bool Device::detach(std::uint32_t index) const noexcept {
  // release needs this outcome to decide whether the memory behind the index may be given back;
  // detach_buffer drops it.
  const auto detached = ioctl_value(requests::kDetachHostBuffer, index, "detach host buffer");
  if (detached) return true;
  log::warn(kTarget, "host buffer detach failed", log::field("index", index),
            log::field("error", detached.error().display()));
  return false;
}

std::expected<void, DriverError> Device::detach_all_buffers() const {
  return ioctl_value(requests::kDetachAllHostBuffers, 0, "detach all host buffers");
}

std::expected<BufferAttachment, DriverError> BufferAttachment::create(const Device& device,
                                                                      std::uint32_t index,
                                                                      const void* address,
                                                                      std::size_t size) {
  // A failure returns before an object exists, so no destructor detaches an index that this call
  // did not attach.
  KIV_TRY(device.attach_buffer(index, address, size));
  // With no HostBuffer to abandon, a failed detach of this attachment is only logged.
  return BufferAttachment(device, index, nullptr);
}

std::expected<BufferAttachment, DriverError> BufferAttachment::create(const Device& device,
                                                                      std::uint32_t index,
                                                                      HostBuffer& buffer) {
  KIV_TRY(device.attach_buffer(index, buffer.bytes().data(), buffer.size()));
  return BufferAttachment(device, index, &buffer);
}

// Clearing the source's device pointer keeps the index from being detached twice. The source's
// index and buffer pointer stay behind, but release does not read them once the device pointer is
// null.
BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      index_(other.index_),
      buffer_(other.buffer_) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    // The old index must be detached before the fields are overwritten, or it would stay attached
    // with no owner.
    release();
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
    buffer_ = other.buffer_;
  }
  return *this;
}

BufferAttachment::~BufferAttachment() {
  release();
}

void BufferAttachment::release() noexcept {
  if (device_ == nullptr) return;
  // The device may still reach memory it could not be detached from: never hand it back.
  if (!device_->detach(index_) && buffer_ != nullptr) buffer_->abandon();
  device_ = nullptr;
}

}  // namespace kiv::driver
