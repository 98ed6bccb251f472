/*
 * Takes a snapshot of a few device registers and judges from it whether the device looks stuck.
 * Only read_device_status touches the device, and the first failing read ends it, so a snapshot is
 * never partial. The other functions work purely on the values it collected.
 */
#include "kiv/driver/device_status.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/base/try.hpp"
#include "kiv/driver/device.hpp"
#include "registers.hpp"

namespace kiv::driver {

std::expected<DeviceStatus, DriverError> read_device_status(std::string_view node) {
  // A look beside whoever holds the device.
  const Device device = KIV_TRY(Device::open(node, nullptr, OpenFor::look));
  device.trace_operation("status");
  DeviceStatus status{
      .mark = KIV_TRY(device.read_config(registers::kMarkRegister)),
      .host_sync = KIV_TRY(device.read_config(registers::kHostSyncRegister)),
      .autoloader_control = KIV_TRY(device.read_config(registers::kAutoloaderControl)),
      .window_controls = {}};
  // Pushed in instance order, because stuck_state takes the position in the vector as the window
  // number.
  for (std::uint32_t instance = 0; instance < xb::kInstances; ++instance) {
    status.window_controls.push_back(KIV_TRY(device.read_config(xb::address(instance))));
  }
  return status;
}

bool autoloader_busy(const DeviceStatus& status) {
  return (status.autoloader_control & registers::kAutoloaderBusy) != 0;
}

bool window_parked(std::uint32_t control) {
  return control == xb::control(xb::kParkedRequestId);
}

// Only a device nobody holds is judged, since a holder may have it busy or parked in normal work.
// A busy autoloader with windows 0 and 3 parked gives "autoloader busy; exchange-block windows 0,
// 3 parked".
std::optional<std::string> stuck_state(const DeviceStatus& status, bool held) {
  if (held) return std::nullopt;
  std::vector<std::string> signs;
  if (autoloader_busy(status)) signs.emplace_back("autoloader busy");
  std::vector<std::uint32_t> parked;
  for (std::uint32_t instance = 0; instance < status.window_controls.size(); ++instance) {
    if (window_parked(status.window_controls[instance])) parked.push_back(instance);
  }
  if (!parked.empty()) {
    signs.push_back(fmt::format("exchange-block window{} {} parked", parked.size() > 1 ? "s" : "",
                                fmt::join(parked, ", ")));
  }
  if (signs.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(signs, "; "));
}

}  // namespace kiv::driver
