/*
 * Opens a KIV device node, maps its configuration window and carries the register accesses and
 * kernel requests that other driver code builds on. open locks the node when asked to open it for
 * work, maps the window, then attaches through the kernel driver, and gives up at the first step
 * that fails. Register accesses go straight to the mapped window after an offset check and are
 * recorded if there is a trace; kernel requests go through the node and share one reading of their
 * result.
 */
#include "kiv/driver/device.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "kernel_requests.hpp"
#include "kiv/base/try.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/driver/device_list.hpp"
#include "kiv/log/log.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";
// The highest offset at which a whole 32-bit register still fits in the window.
constexpr std::uint32_t kLastRegister = kConfigWindowSize - 4;

// What a request's result means; called right after the request, while errno is its own.
std::expected<void, DriverError> request_result(int result, std::string_view operation) {
  if (result == 0) return {};
  if (result == -1) return std::unexpected(io_error(operation));
  // Any other result leaves errno as it was; say what happened instead.
  return std::unexpected(
      DriverError::io(operation, std::error_code(EPROTO, std::system_category())));
}

// Locks the open node `fd` against every other open of `path` for as long as it stays open.
std::expected<void, DriverError> take_hold(int fd, std::string_view path) {
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the holder to
  // finish.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno != EWOULDBLOCK) return std::unexpected(io_error("hold KIV device"));
  DriverError::Busy busy{.node = base::lossy_utf8(path), .pid = 0, .program = {}};
  // The holder is looked up only after the lock was refused and may be gone or unreadable by then;
  // the pid then stays 0 and the program empty.
  if (std::optional<DeviceHolder> holder = device_holder(path)) {
    busy.pid = holder->pid;
    busy.program = std::move(holder->program);
  }
  return std::unexpected(std::move(busy));
}

}  // namespace

std::expected<void, DriverError> check_offset(std::uint32_t offset) {
  // Registers are 32-bit words, so the low two bits must be zero: 0x3046 is refused because they
  // are 2.
  if ((offset & 0x3) != 0 || offset > kLastRegister) {
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

// Affects the calling thread only, but threads it starts later inherit the mask. Call it before
// starting threads that should have these signals blocked too.
std::expected<void, DriverError> block_device_interrupt_signals() {
  constexpr std::string_view kOperation = "block device interrupt signals";
  sigset_t signals;
  if (sigfillset(&signals) != 0) return std::unexpected(io_error(kOperation));
  // pthread_sigmask reports its error number as the result instead of in errno.
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
    return std::unexpected(
        DriverError::io(kOperation, std::error_code(error, std::system_category())));
  }
  return {};
}

std::expected<Device, DriverError> Device::open(std::string_view path,
                                                std::shared_ptr<RegisterTrace> trace, OpenFor use) {
  log::info(kTarget, "opening KIV device", log::field("path", path));
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  base::FileDescriptor node(::open(std::string(path).c_str(), O_RDWR | O_CLOEXEC));
  if (!node.valid()) return std::unexpected(io_error("open KIV device"));
  // Taken before the window is mapped and the attach requests are sent, so a second open for work
  // fails without touching a device in use.
  if (use == OpenFor::work) KIV_TRY(take_hold(node.get(), path));

  void* window =
      ::mmap(nullptr, kConfigWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, node.get(), 0);
  if (window == MAP_FAILED) return std::unexpected(io_error("map configuration BAR"));
  // From here the device owns both; returning early releases them.
  Device device(std::move(node), base::MemoryMapping(window, kConfigWindowSize), std::move(trace));
  KIV_TRY(device.ioctl_value(requests::kAttachKiv, 0, "attach KIV"));
  KIV_TRY(device.ioctl_value(requests::kSetKivId, 0, "set KIV ID"));
  // Only an open that got this far starts the trace the environment names: one that fails
  // leaves the file as it was.
  if (!device.trace_) device.trace_ = KIV_TRY(RegisterTrace::from_environment());
  log::info(kTarget, "KIV device attached", log::field("path", base::lossy_utf8(path)));
  return device;
}

Device& Device::operator=(Device&& other) noexcept {
  window_ = std::move(other.window_);
  node_ = std::move(other.node_);
  trace_ = std::move(other.trace_);
  stop_token_ = std::move(other.stop_token_);
  wait_policy_ = other.wait_policy_;
  return *this;
}

std::expected<std::uint32_t, DriverError> Device::read_config(std::uint32_t offset) const {
  KIV_TRY(check_offset(offset));
  // The volatile access makes every call a real read of the register, which polling depends on.
  // The trace gets this same value rather than reading again.
  const std::uint32_t value =
      *reinterpret_cast<const volatile std::uint32_t*>(window_.data() + offset);
  if (trace_) trace_->record_read(offset, value);
  return value;
}

std::expected<void, DriverError> Device::write_config(std::uint32_t offset,
                                                      std::uint32_t value) const {
  KIV_TRY(check_offset(offset));
  *reinterpret_cast<volatile std::uint32_t*>(window_.data() + offset) = value;
  // Recorded after the store, so a write refused for its offset never appears in the trace.
  if (trace_) trace_->record_write(offset, value);
  return {};
}

std::expected<void, DriverError> Device::ioctl_value(unsigned long request, std::uint64_t value,
                                                     std::string_view operation) const {
  return request_result(::ioctl(node_.get(), request, static_cast<unsigned long>(value)),
                        operation);
}

std::expected<void, DriverError> Device::ioctl_pointer(unsigned long request, void* argument,
                                                       std::string_view operation) const {
  // Here the kernel receives the address of the caller's structure, whereas ioctl_value passes the
  // number itself as the argument.
  return request_result(::ioctl(node_.get(), request, argument), operation);
}

}  // namespace kiv::driver
