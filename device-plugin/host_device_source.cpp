// Until the driver lists devices: the one node KIV_DEVICE names (/dev/kiv0 when unset), healthy
// when it opens for reading.
#include "host_device_source.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kiv/base/file_descriptor.hpp"

namespace kiv::device_plugin {

std::expected<std::vector<ListedDevice>, std::string> HostDeviceSource::list() {
  const char* node = std::getenv("KIV_DEVICE");
  return std::vector<ListedDevice>{{0, node != nullptr ? node : "/dev/kiv0", {}, {}}};
}

DeviceHealth HostDeviceSource::check(const ListedDevice& device) {
  const base::FileDescriptor node(::open(device.node.c_str(), O_RDONLY | O_CLOEXEC));
  if (!node.valid()) return {false, std::strerror(errno)};
  return {};
}

}  // namespace kiv::device_plugin
