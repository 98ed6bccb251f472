// The KIV devices of the host: the nodes kiv0, kiv1... in the folder KIV_DEVICE_DIR names
// (/dev when unset), each with its PCI address where sysfs tells it and the process that holds
// it, filtered and renumbered by KIV_VISIBLE_DEVICES. Listing only looks: it opens no node,
// takes no hold and writes no register.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

inline constexpr const char* kDeviceDirVariable = "KIV_DEVICE_DIR";
inline constexpr const char* kDefaultDeviceDir = "/dev";
inline constexpr const char* kVisibleDevicesVariable = "KIV_VISIBLE_DEVICES";

// The process holding a device (Device::open's exclusive hold), as the system tells it.
struct DeviceHolder {
  pid_t pid = 0;
  std::string program;  // its command name (/proc/PID/comm); empty when it cannot be read
  bool operator==(const DeviceHolder&) const = default;
};

// A device node of the host, before visibility applies.
struct HostDevice {
  unsigned number = 0;                     // N of its node's name kivN
  std::string node;                        // the node's path
  std::optional<std::string> pci_address;  // "0000:17:00.0"; none for an emulated node
  bool operator==(const HostDevice&) const = default;
};

struct ListedDevice {
  std::size_t index = 0;  // in the visible numbering
  std::string node;
  std::optional<std::string> pci_address;
  std::optional<DeviceHolder> holder;  // none when no process holds it
  bool operator==(const ListedDevice&) const = default;
};

// The nodes kivN (N a decimal number without leading zeros) of `folder`, by N, each with its PCI
// address when it is a character device that sysfs (/sys/class/kiv/kivN) knows by the same
// number. A folder that cannot be read fails as Io "list KIV devices".
[[nodiscard]] KIV_EXPORT std::expected<std::vector<HostDevice>, DriverError> host_devices(
    std::string_view folder);

// The devices `visible` lets through, in its order: nullopt lets every one through, in host
// order; an empty text none. Otherwise a comma list of host numbers (2), node paths (/dev/kiv2)
// or PCI addresses (0000:17:00.0, or 17:00.0 in domain 0, either case); blanks around an entry
// are ignored. An entry that matches no device, matches one an earlier entry did, or is empty
// fails with Invalid naming it ("KIV_VISIBLE_DEVICES: no device is 5").
[[nodiscard]] KIV_EXPORT std::expected<std::vector<HostDevice>, DriverError> visible_devices(
    std::span<const HostDevice> host, std::optional<std::string_view> visible);

// The PCI address of the device at `node` (a character device named kivN), where sysfs tells it.
KIV_EXPORT std::optional<std::string> device_pci_address(std::string_view node);

// The process holding `node`'s exclusive hold, from the kernel's table of file locks; none when
// no process holds it or the system does not tell.
KIV_EXPORT std::optional<DeviceHolder> device_holder(std::string_view node);

// The host's visible devices, numbered in the visible order, with their holders: host_devices of
// KIV_DEVICE_DIR, then visible_devices of KIV_VISIBLE_DEVICES.
// Error kinds: io (the folder), invalid_input (KIV_VISIBLE_DEVICES).
[[nodiscard]] KIV_EXPORT std::expected<std::vector<ListedDevice>, DriverError> list_devices();

// The node of the first visible device: what a program opens when it is not told which device
// to use. Fails as list_devices does, and with Invalid("no KIV device is visible ...") when there
// is none.
[[nodiscard]] KIV_EXPORT std::expected<std::string, DriverError> first_visible_device();

}  // namespace kiv::driver
