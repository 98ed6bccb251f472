#include <utility>

#include "kernel_requests.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/mailbox.hpp"
#include "kiv/log/log.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";

}  // namespace

std::expected<MailboxMessage, DriverError> Device::mailbox(const MailboxMessage& request) const {
  MailboxMessage response;
  MailboxArgument argument{&request, &response};
  if (auto sent =
          ioctl_pointer(requests::kMailboxTransaction, &argument, "ICU mailbox transaction");
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return response;
}

std::expected<void, DriverError> Device::initialize() const {
  log::info(kTarget, "initializing KIV device");
  if (auto stopped = ioctl_value(requests::kStopMonitoring, 0, "stop monitoring"); !stopped) {
    return stopped;
  }
  auto response = mailbox(kIcuResetRequest);
  if (!response) return std::unexpected(std::move(response.error()));
  if ((response->words[0] >> 16) != (kIcuResetRequest.words[0] >> 16)) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }
  if (auto started = ioctl_value(requests::kStartMonitoring, 0, "start monitoring"); !started) {
    return started;
  }
  if (auto accumulating = ioctl_value(requests::kAccumulateErrors, 0, "accumulate errors");
      !accumulating) {
    return accumulating;
  }
  if (auto notified = ioctl_value(requests::kNotifyReset, 0, "notify reset"); !notified) {
    return notified;
  }
  std::uint32_t secondary_id = 0;
  if (auto identified =
          ioctl_pointer(requests::kSetSecondaryKivId, &secondary_id, "set secondary KIV ID");
      !identified) {
    return identified;
  }
  log::info(kTarget, "KIV device initialized");
  return {};
}

}  // namespace kiv::driver
