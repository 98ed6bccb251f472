// The host's devices, as the plugin sees them: the driver's listing with KIV_VISIBLE_DEVICES
// applied, and a read-only look at each one's health.
#pragma once

#include "device_source.hpp"

namespace kiv::device_plugin {

// Where the device nodes are.
inline constexpr const char* kDeviceDir = "/dev";

class HostDeviceSource final : public DeviceSource {
 public:
  [[nodiscard]] std::expected<std::vector<ListedDevice>, std::string> list() override;
  DeviceHealth check(const ListedDevice& device) override;
};

}  // namespace kiv::device_plugin
