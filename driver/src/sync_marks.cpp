#include "sync_marks.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/log/log.hpp"
#include "registers.hpp"
#include "wait_pacing.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";
using Clock = std::chrono::steady_clock;

// now + timeout, saturating instead of overflowing; a negative timeout counts as zero.
Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  const auto remaining = Clock::time_point::max() - now;
  if (timeout >= remaining) return Clock::time_point::max();
  return now + std::max(timeout, std::chrono::nanoseconds::zero());
}

}  // namespace

std::expected<void, DriverError> Device::set_mark(std::uint32_t mark) const {
  return write_sync_mark(registers::kMarkRegister, mark);
}

std::expected<void, DriverError> Device::write_sync_mark(std::uint32_t hsp_register,
                                                         std::uint32_t mark) const {
  // The range comes first, so an out-of-range mark is reported even for a wrong register.
  if (mark > kMaxMark) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (hsp_register != registers::kMarkRegister && hsp_register != registers::kHostSyncRegister) {
    return std::unexpected(DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", hsp_register)));
  }
  KIV_TRY(write_config(hsp_register, mark));
  // One read after the write; the value itself is not needed.
  KIV_TRY(read_config(hsp_register));
  return {};
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t hsp_register,
                                                   std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout,
                                                   std::chrono::nanoseconds stop_grace) const {
  const auto timeout_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::max(timeout, std::chrono::nanoseconds::zero()))
                                     .count());
  log::trace(kTarget, "waiting for HSP mark", log::field("register", log::Hex{hsp_register}),
             log::field("expected", expected), log::field("timeout_ms", timeout_ms));
  const Clock::time_point deadline = deadline_after(timeout);
  const Clock::time_point stoppable = deadline_after(stop_grace);
  WaitPacing pacing(wait_policy_);
  while (true) {
    const std::uint32_t observed = KIV_TRY(read_config(hsp_register)) & kMarkMask;
    // A match on the last read before the deadline wins over the timeout.
    if (observed == expected) {
      log::trace(kTarget, "observed HSP mark", log::field("register", log::Hex{hsp_register}),
                 log::field("observed", observed));
      return {};
    }
    const Clock::time_point now = Clock::now();
    const bool stopped = stop_token_.stop_requested() && now >= stoppable;
    if (stopped || now >= deadline) {
      std::string message = fmt::format("HSP register 0x{:x}: expected {}, observed {}",
                                        hsp_register, expected, observed);
      return std::unexpected(stopped ? DriverError::cancelled(std::move(message))
                                     : DriverError::timeout(std::move(message)));
    }
    pacing.pause();
  }
}

std::expected<void, DriverError> Device::clear_host_sync_marks() const {
  for (const std::uint32_t hsp_register :
       {registers::kMarkRegister, registers::kHostSyncRegister}) {
    KIV_TRY(write_config(hsp_register, 0));
    if (const std::uint32_t observed = KIV_TRY(read_config(hsp_register)) & kMarkMask;
        observed != 0) {
      return std::unexpected(DriverError::device_protocol(
          fmt::format("HSP register 0x{:x} did not clear: observed {}", hsp_register, observed)));
    }
  }
  return {};
}

std::expected<void, DriverError> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  const Clock::time_point deadline = deadline_after(timeout);
  WaitPacing pacing(wait_policy_);
  while (true) {
    const std::uint32_t control = KIV_TRY(read_config(registers::kAutoloaderControl));
    if ((control & registers::kAutoloaderBusy) == 0) return {};
    if (stop_token_.stop_requested()) {
      return std::unexpected(DriverError::cancelled("hardware autoloader"));
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(DriverError::timeout("hardware autoloader"));
    }
    pacing.pause();
  }
}

}  // namespace kiv::driver
