// What the plugin answers the kubelet's Allocate and GetPreferredAllocation with, for one
// container, from the devices it knows. Every ID the kubelet sends is checked: an unknown or
// repeated ID, an empty request or an impossible size is refused with a text that says why.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "health_monitor.hpp"

namespace kiv::device_plugin {

struct RefusedRequest {
  enum class Reason { invalid_argument, failed_precondition };
  Reason reason;
  std::string text;

  bool operator==(const RefusedRequest&) const = default;
};

struct ContainerAllocation {
  // The device nodes given to the container, read-write, at the same path as on the host.
  std::vector<std::string> nodes;
  // KIV_VISIBLE_DEVICES (the nodes, in the order asked) and KIV_DEVICE (the first one), so that
  // the stack in the container finds them.
  std::map<std::string, std::string> environment;

  bool operator==(const ContainerAllocation&) const = default;
};

// The devices `ids` name, for one container. A device that is not healthy is refused.
[[nodiscard]] std::expected<ContainerAllocation, RefusedRequest> allocate(
    std::span<const std::string> ids, std::span<const DeviceState> devices);

// `size` devices from `available`, holding every one of `must_include`: those first, then the
// devices on one NUMA node where the system tells it (the must-include devices' node, else the
// first node with room for the whole allocation, else the node with the most), then the lowest
// indexes, healthy devices before unhealthy ones.
[[nodiscard]] std::expected<std::vector<std::string>, RefusedRequest> preferred_allocation(
    std::span<const std::string> available, std::span<const std::string> must_include,
    std::int64_t size, std::span<const DeviceState> devices);

// An ID from the kubelet as the plugin's texts show it: quoted and escaped, long ones cut short.
std::string shown_id(const std::string& id);

}  // namespace kiv::device_plugin
