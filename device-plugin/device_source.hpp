// Where the plugin's devices come from: the host's visible devices and a read-only look at each
// one's health. The program binds it to the driver's listing; the tests to a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kiv::device_plugin {

struct ListedDevice {
  std::size_t index = 0;  // in the visible numbering
  std::string node;       // the device node's path on the host
  std::optional<std::string> pci_address;
  std::optional<std::int64_t> numa_node;  // where the system tells it

  bool operator==(const ListedDevice&) const = default;
};

struct DeviceHealth {
  bool healthy = true;
  std::string reason;  // why not, when unhealthy

  bool operator==(const DeviceHealth&) const = default;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // The visible devices, in the visible numbering, or why they cannot be listed.
  [[nodiscard]] virtual std::expected<std::vector<ListedDevice>, std::string> list() = 0;
  // A look that never takes the device from its holder and never writes to it.
  virtual DeviceHealth check(const ListedDevice& device) = 0;
};

// The device's identity towards the kubelet: its PCI address where known, else its node's name.
std::string device_id(const ListedDevice& device);

}  // namespace kiv::device_plugin
