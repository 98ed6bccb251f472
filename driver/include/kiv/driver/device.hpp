// The open handle on one KIV device: the descriptor of its node and the mapping of its
// configuration register window. Everything in the driver reaches the hardware through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "kiv/base/export.hpp"
#include "kiv/base/file_descriptor.hpp"
#include "kiv/base/memory_mapping.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/driver/mailbox.hpp"
#include "kiv/driver/register_trace.hpp"
#include "kiv/driver/wait_policy.hpp"

namespace kiv::driver {

// Accepts 4-byte-aligned offsets from 0 to 0x7FFFC; anything else is
// Invalid("configuration offset 0x<hex>"). Error kinds: invalid_input.
[[nodiscard]] KIV_EXPORT std::expected<void, DriverError> check_offset(std::uint32_t offset);

// Refuses a host buffer of 4 GiB or more, which the attach request cannot describe, with
// Invalid("host buffer too large"). Error kinds: invalid_input.
[[nodiscard]] KIV_EXPORT std::expected<void, DriverError> check_attachable_size(std::size_t size);

// Adds every signal to the calling thread's blocked mask (the previous mask is not kept).
// Error kinds: io.
[[nodiscard]] KIV_EXPORT std::expected<void, DriverError> block_device_interrupt_signals();

// How an open uses the device: to work on it, holding it against every other open for the life of
// the handle, or only to look at it (status, health checks), beside whoever holds it.
enum class OpenFor { work, look };

class KIV_EXPORT Device {
 public:
  // Opens the node read-write, takes the hold when `use` is work, maps the window and makes the
  // two attach requests. On any failure nothing stays open, held or mapped. The hold is an
  // exclusive advisory lock on the node (flock) without waiting: a node another open holds, in
  // this process or another, fails with Busy naming the holder where the system tells it. Every
  // register access is recorded in `trace` when one is given, else in the file
  // KIV_TRACE_REGISTERS names (created last, once the node is open and attached: an open that
  // fails before leaves the file as it was; a file that cannot be written, or that another open
  // file traces into, fails the open).
  // Error kinds: invalid_input (a NUL in the path), io (the trace file, the node, the hold
  // ("hold KIV device", Busy with EBUSY), its mapping, the requests).
  [[nodiscard]] static std::expected<Device, DriverError> open(
      std::string_view path, std::shared_ptr<RegisterTrace> trace = nullptr,
      OpenFor use = OpenFor::work);

  Device(Device&& other) noexcept = default;
  // Releases this device first: unmaps its window, then closes its node.
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the window, then closes the node (members go in reverse order); results are
  // ignored.
  ~Device() = default;

  // Register access: one volatile 32-bit load or store in the window, after check_offset.
  // Error kinds: invalid_input (the offset).
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) const;
  [[nodiscard]] std::expected<void, DriverError> write_config(std::uint32_t offset,
                                                              std::uint32_t value) const;

  // The trace register accesses are recorded in, or null.
  RegisterTrace* register_trace() const { return trace_.get(); }
  // Names the operation the next traced accesses belong to; nothing when there is no trace.
  void trace_operation(std::string_view name) const {
    if (trace_) trace_->set_operation(std::string(name));
  }

  // ICU mailbox and device reset (mailbox.cpp).
  // Error kinds: io (the transaction request).
  [[nodiscard]] std::expected<MailboxMessage, DriverError> mailbox(
      const MailboxMessage& request) const;
  // Error kinds: io (the requests), device_protocol (the ICU's answer to the reset).
  [[nodiscard]] std::expected<void, DriverError> initialize() const;

  // Writes a configuration image's registers, leaving out the HSP writes it captured, then
  // clears both HSP registers (configuration_replay.cpp).
  // Error kinds: invalid_input (the image, its offsets), device_protocol (an HSP register that
  // does not clear).
  [[nodiscard]] std::expected<void, DriverError> replay_configuration(
      std::span<const std::uint8_t> image) const;

  // HSP synchronization marks and the autoloader wait (sync_marks.cpp).
  // Error kinds: invalid_input (a mark or register out of range).
  [[nodiscard]] std::expected<void, DriverError> set_mark(std::uint32_t mark) const;
  [[nodiscard]] std::expected<void, DriverError> write_sync_mark(std::uint32_t hsp_register,
                                                                 std::uint32_t mark) const;
  // A stop request ends the wait only once it has gone on for `stop_grace`: a device that
  // answers within that time is still answering and is awaited to its deadline.
  // Error kinds: timeout, cancelled (the stop token), invalid_input (the register).
  [[nodiscard]] std::expected<void, DriverError> wait_mark(
      std::uint32_t hsp_register, std::uint32_t expected, std::chrono::nanoseconds timeout,
      std::chrono::nanoseconds stop_grace = std::chrono::nanoseconds::zero()) const;
  // Error kinds: device_protocol (a register that does not clear).
  [[nodiscard]] std::expected<void, DriverError> clear_host_sync_marks() const;
  // Error kinds: timeout, cancelled (the stop token).
  [[nodiscard]] std::expected<void, DriverError> wait_autoloader(
      std::chrono::nanoseconds timeout) const;

  // Cancellation of the polling waits above: once stop is requested on `token`, a running or
  // later wait_mark or wait_autoloader fails with Cancelled at its next poll, and the loader
  // and host sessions pass that up after undoing their device effects, as for any failure.
  // An empty token (the default) never stops them. Set it while no wait runs; request the
  // stop from any thread.
  void set_stop_token(std::stop_token token) { stop_token_ = std::move(token); }
  // How wait_mark and wait_autoloader, and so the loader's and host sessions' waits on this
  // device, spend the time between reads (WaitPolicy::poll by default). Set it while no wait
  // runs.
  void set_wait_policy(WaitPolicy policy) { wait_policy_ = policy; }
  WaitPolicy wait_policy() const { return wait_policy_; }

  // Host buffer attachments (buffer_attachment.cpp). The buffer must stay mapped while it
  // is attached. Error kinds: invalid_input (an empty or too large buffer), io (the request).
  [[nodiscard]] std::expected<void, DriverError> attach_buffer(std::uint32_t index,
                                                               const void* address,
                                                               std::size_t size) const;
  // Never fails: a refused request is not reported to the caller, only logged as a warning.
  void detach_buffer(std::uint32_t index) const noexcept;
  // Error kinds: io (the request).
  [[nodiscard]] std::expected<void, DriverError> detach_all_buffers() const;

 private:
  Device(base::FileDescriptor node, base::MemoryMapping window,
         std::shared_ptr<RegisterTrace> trace)
      : node_(std::move(node)), window_(std::move(window)), trace_(std::move(trace)) {}

  friend class BufferAttachment;
  friend class HostPageArena;

  // The detach request; false (and a warning event naming the index) when the kernel driver
  // refused it.
  [[nodiscard]] bool detach(std::uint32_t index) const noexcept;

  // Kernel-driver requests. -1 fails with io_error(operation); any other result but 0 is not
  // an answer the requests define and fails as an Io error with EPROTO.
  [[nodiscard]] std::expected<void, DriverError> ioctl_value(unsigned long request,
                                                             std::uint64_t value,
                                                             std::string_view operation) const;
  [[nodiscard]] std::expected<void, DriverError> ioctl_pointer(unsigned long request,
                                                               void* argument,
                                                               std::string_view operation) const;

  base::FileDescriptor node_;
  base::MemoryMapping window_;  // the configuration register window; empty once moved from
  std::shared_ptr<RegisterTrace> trace_;
  std::stop_token stop_token_;
  WaitPolicy wait_policy_ = WaitPolicy::poll;
};

}  // namespace kiv::driver
