// The driver's listing of the host's devices (KIV_DEVICE_DIR, KIV_VISIBLE_DEVICES), each with the
// NUMA node sysfs gives its PCI function; health from the registers read through a look.
#include "host_device_source.hpp"

#include <fmt/format.h>

#include "kiv/driver/device_list.hpp"
#include "kiv/driver/device_status.hpp"
#include "pci_numa_node.hpp"

namespace kiv::device_plugin {

std::expected<std::vector<ListedDevice>, std::string> HostDeviceSource::list() {
  const auto listed = driver::list_devices();
  if (!listed) return std::unexpected(fmt::format("{}", listed.error()));
  std::vector<ListedDevice> devices;
  devices.reserve(listed->size());
  for (const driver::ListedDevice& device : *listed) {
    devices.push_back(
        {device.index, device.node, device.pci_address,
         device.pci_address ? pci_numa_node(kPciDevices, *device.pci_address) : std::nullopt});
  }
  return devices;
}

DeviceHealth HostDeviceSource::check(const ListedDevice& device) {
  // Opens the node beside whoever holds it and reads the register window; writes nothing.
  const auto status = driver::read_device_status(device.node);
  if (!status) return {false, fmt::format("{}", status.error())};
  const bool held = driver::device_holder(device.node).has_value();
  if (const auto stuck = driver::stuck_state(*status, held)) {
    return {false, fmt::format("nobody holds it, yet {}", *stuck)};
  }
  return {};
}

}  // namespace kiv::device_plugin
