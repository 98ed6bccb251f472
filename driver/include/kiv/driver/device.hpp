// The open handle on one KIV device: the descriptor of its node and the mapping of its
// configuration register window. Everything in the driver reaches the hardware through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string_view>

#include "kiv/driver/driver_error.hpp"
#include "kiv/driver/mailbox.hpp"

namespace kiv::driver {

// Size of the configuration register window mapped from offset 0 of the node.
inline constexpr std::size_t kConfigWindowSize = 0x80000;

// Accepts 4-byte-aligned offsets from 0 to 0x7FFFC; anything else is
// Invalid("configuration offset 0x<hex>").
std::expected<void, DriverError> check_offset(std::uint32_t offset);

// Adds every signal to the calling thread's blocked mask (the previous mask is not kept).
std::expected<void, DriverError> block_device_interrupt_signals();

class Device {
 public:
  // Opens the node read-write, maps the window and makes the two attach requests. On any
  // failure nothing stays open or mapped.
  static std::expected<Device, DriverError> open(std::string_view path);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the window, then closes the node; results are ignored.
  ~Device();

  // Register access: one volatile 32-bit load or store in the window, after check_offset.
  std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) const;
  std::expected<void, DriverError> write_config(std::uint32_t offset, std::uint32_t value) const;

  // Kernel-driver requests. Any return value other than 0 fails with io_error(operation).
  std::expected<void, DriverError> ioctl_value(unsigned long request, std::uint64_t value,
                                               std::string_view operation) const;
  std::expected<void, DriverError> ioctl_pointer(unsigned long request, void* argument,
                                                 std::string_view operation) const;

  // ICU mailbox and device reset (mailbox.cpp, initialize.cpp).
  std::expected<MailboxMessage, DriverError> mailbox(const MailboxMessage& request) const;
  std::expected<void, DriverError> initialize() const;

  // Writes a configuration image's registers, leaving out the HSP writes it captured, then
  // clears both HSP registers (configuration_replay.cpp).
  std::expected<void, DriverError> replay_configuration(std::span<const std::uint8_t> image) const;

  // HSP synchronization marks and the autoloader wait (sync_marks.cpp).
  std::expected<void, DriverError> set_mark(std::uint32_t mark) const;
  std::expected<void, DriverError> write_sync_mark(std::uint32_t hsp_register,
                                                   std::uint32_t mark) const;
  std::expected<void, DriverError> wait_mark(std::uint32_t hsp_register, std::uint32_t expected,
                                             std::chrono::nanoseconds timeout) const;
  std::expected<void, DriverError> clear_host_sync_marks() const;
  std::expected<void, DriverError> wait_autoloader(std::chrono::nanoseconds timeout) const;

  // Cancellation of the polling waits above: once stop is requested on `token`, a running or
  // later wait_mark or wait_autoloader fails with Cancelled at its next poll, and the loader
  // and host sessions pass that up after undoing their device effects, as for any failure.
  // An empty token (the default) never stops them. Set it while no wait runs; request the
  // stop from any thread.
  void set_stop_token(std::stop_token token) { stop_token_ = std::move(token); }

  // Host buffer attachments (buffer_attachment.cpp). The buffer must stay mapped while it
  // is attached.
  std::expected<void, DriverError> attach_buffer(std::uint32_t index, const void* address,
                                                 std::size_t size) const;
  // Never fails: the request's result is not checked.
  void detach_buffer(std::uint32_t index) const noexcept;
  std::expected<void, DriverError> detach_all_buffers() const;

 private:
  Device(int fd, std::byte* config) : fd_(fd), config_(config) {}
  void release() noexcept;

  int fd_;
  std::byte* config_;  // null once moved from
  std::stop_token stop_token_;
};

}  // namespace kiv::driver
