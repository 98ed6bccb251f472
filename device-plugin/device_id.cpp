#include <filesystem>

#include "device_source.hpp"

namespace kiv::device_plugin {

std::string device_id(const ListedDevice& device) {
  if (device.pci_address) return *device.pci_address;
  return std::filesystem::path(device.node).filename().string();
}

}  // namespace kiv::device_plugin
