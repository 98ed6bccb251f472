// The host's devices, as the plugin sees them: the driver's listing with KIV_VISIBLE_DEVICES
// applied, and a read-only look at each one's health: the node opens without the hold, its
// register window reads, and a device nobody holds shows no load left half done (what
// `kiv doctor` reports as its state). A device its holder works on is healthy.
#pragma once

#include "device_source.hpp"

namespace kiv::device_plugin {

// Where the device nodes are, unless KIV_DEVICE_DIR says otherwise.
inline constexpr const char* kDeviceDir = "/dev";

class HostDeviceSource final : public DeviceSource {
 public:
  [[nodiscard]] std::expected<std::vector<ListedDevice>, std::string> list() override;
  DeviceHealth check(const ListedDevice& device) override;
};

}  // namespace kiv::device_plugin
