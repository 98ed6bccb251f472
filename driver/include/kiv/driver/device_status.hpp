// What a device shows without a change of state: its HSP registers, the autoloader's control
// and the exchange-block window controls, read through a look (no hold, no write), and what in
// them says the device was left stuck.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

struct DeviceStatus {
  std::uint32_t mark = 0;       // the mark register
  std::uint32_t host_sync = 0;  // the host sync register
  std::uint32_t autoloader_control = 0;
  std::vector<std::uint32_t> window_controls;  // one per exchange-block window
};

// Opens `node` to look (without the hold, beside whoever holds it) and reads its registers;
// writes none. Error kinds: as Device::open's, invalid_input (a NUL in the path).
[[nodiscard]] KIV_EXPORT std::expected<DeviceStatus, DriverError> read_device_status(
    std::string_view node);

KIV_EXPORT bool autoloader_busy(const DeviceStatus& status);
// Whether a window control holds the parked value a load leaves while it runs.
KIV_EXPORT bool window_parked(std::uint32_t control);

// What shows that a device nobody holds is stuck, as a load that ended without putting it back
// leaves it: "autoloader busy", "exchange-block windows 0-15 parked"; nothing when it shows
// neither. A held device is busy with its holder's work, which shows the same, so it is only
// stuck when `held` is false.
KIV_EXPORT std::optional<std::string> stuck_state(const DeviceStatus& status, bool held);

}  // namespace kiv::driver
