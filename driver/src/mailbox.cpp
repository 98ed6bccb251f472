/*
 * Exchanges messages with the ICU through a kernel driver request, and uses that to initialize the
 * device. Monitoring is stopped before the ICU reset and started again only after the reset was
 * confirmed.
 */
#include <utility>

#include "icu_messages.hpp"
#include "kernel_requests.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/log/log.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";

}  // namespace

std::expected<MailboxMessage, DriverError> Device::mailbox(const MailboxMessage& request) const {
  // Both records live on this stack frame; the request carries only their addresses.
  MailboxMessage response;
  MailboxArgument argument{&request, &response};
  KIV_TRY(ioctl_pointer(requests::kMailboxTransaction, &argument, "ICU mailbox transaction"));
  return response;
}

std::expected<void, DriverError> Device::initialize() const {
  log::info(kTarget, "initializing KIV device");
  trace_operation("initialize");
  KIV_TRY(ioctl_value(requests::kStopMonitoring, 0, "stop monitoring"));
  const MailboxMessage response = KIV_TRY(mailbox(kIcuResetRequest));
  // Compares upper halves only: 0x4078020E shifted right by 16 is 0x4078, and the response's lower
  // half is ignored.
  if ((response.words[0] >> 16) != (kIcuResetRequest.words[0] >> 16)) {
    return std::unexpected(DriverError::device_protocol("unexpected ICU reset response"));
  }
  KIV_TRY(ioctl_value(requests::kStartMonitoring, 0, "start monitoring"));
  KIV_TRY(ioctl_value(requests::kAccumulateErrors, 0, "accumulate errors"));
  KIV_TRY(ioctl_value(requests::kNotifyReset, 0, "notify reset"));
  std::uint32_t secondary_id = 0;
  KIV_TRY(ioctl_pointer(requests::kSetSecondaryKivId, &secondary_id, "set secondary KIV ID"));
  log::info(kTarget, "KIV device initialized");
  return {};
}

}  // namespace kiv::driver
