// The NUMA node a PCI device sits on, as sysfs tells it (/sys/bus/pci/devices/ADDRESS/numa_node).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kiv::device_plugin {

inline constexpr const char* kPciDevices = "/sys/bus/pci/devices";

// Nothing where sysfs does not say: no such device, a kernel without NUMA, -1 (no node), or
// anything but a number.
std::optional<std::int64_t> pci_numa_node(const std::filesystem::path& pci_devices,
                                          std::string_view address);

}  // namespace kiv::device_plugin
