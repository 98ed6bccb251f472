#include "allocation.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/base/try.hpp"

namespace kiv::device_plugin {
namespace {

// IDs the kubelet may send are at most 63 characters long; longer ones are shown cut short.
constexpr std::size_t kShownIdLength = 63;

RefusedRequest invalid(std::string text) {
  return {RefusedRequest::Reason::invalid_argument, std::move(text)};
}

std::string known_ids(std::span<const DeviceState> devices) {
  if (devices.empty()) return "this plugin has no devices";
  std::vector<std::string> ids;
  for (const DeviceState& device : devices) ids.push_back(device.id);
  return fmt::format("this plugin's devices are {}", fmt::join(ids, ", "));
}

// The devices `ids` name, in their order; refused when one is unknown or named twice.
std::expected<std::vector<const DeviceState*>, RefusedRequest> named_devices(
    std::span<const std::string> ids, std::span<const DeviceState> devices) {
  std::vector<const DeviceState*> named;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    const auto found = std::ranges::find(devices, id, &DeviceState::id);
    if (found == devices.end()) {
      return std::unexpected(
          invalid(fmt::format("unknown device ID {}: {}", shown_id(id), known_ids(devices))));
    }
    if (!seen.insert(id).second) {
      return std::unexpected(invalid(fmt::format("device ID {} named twice", shown_id(id))));
    }
    named.push_back(&*found);
  }
  return named;
}

// The NUMA node the allocation should keep to, if the system tells the devices' nodes.
std::optional<std::int64_t> preferred_node(const std::vector<const DeviceState*>& chosen,
                                           const std::vector<const DeviceState*>& candidates,
                                           std::size_t needed) {
  for (const DeviceState* device : chosen) {
    if (device->device.numa_node) return device->device.numa_node;
  }
  std::map<std::int64_t, std::size_t> per_node;
  for (const DeviceState* device : candidates) {
    if (device->device.numa_node) ++per_node[*device->device.numa_node];
  }
  std::optional<std::int64_t> fullest;
  for (const auto& [node, count] : per_node) {
    if (count >= needed) return node;
    if (!fullest || count > per_node[*fullest]) fullest = node;
  }
  return fullest;
}

}  // namespace

std::string shown_id(const std::string& id) {
  if (id.size() <= kShownIdLength) return fmt::format("{:?}", id);
  return fmt::format("{:?}...", std::string_view(id).substr(0, kShownIdLength));
}

std::expected<ContainerAllocation, RefusedRequest> allocate(std::span<const std::string> ids,
                                                            std::span<const DeviceState> devices) {
  if (ids.empty()) return std::unexpected(invalid("the request names no device"));
  const std::vector<const DeviceState*> named = KIV_TRY(named_devices(ids, devices));
  ContainerAllocation allocation;
  for (const DeviceState* device : named) {
    if (!device->health.healthy) {
      return std::unexpected(RefusedRequest{
          RefusedRequest::Reason::failed_precondition,
          fmt::format("device {} is unhealthy: {}", device->id, device->health.reason)});
    }
    allocation.nodes.push_back(device->device.node);
  }
  allocation.environment["KIV_VISIBLE_DEVICES"] =
      fmt::format("{}", fmt::join(allocation.nodes, ","));
  allocation.environment["KIV_DEVICE"] = allocation.nodes.front();
  return allocation;
}

std::expected<std::vector<std::string>, RefusedRequest> preferred_allocation(
    std::span<const std::string> available, std::span<const std::string> must_include,
    std::int64_t size, std::span<const DeviceState> devices) {
  const std::vector<const DeviceState*> offered = KIV_TRY(named_devices(available, devices));
  const std::vector<const DeviceState*> chosen = KIV_TRY(named_devices(must_include, devices));
  std::vector<const DeviceState*> candidates;
  for (const DeviceState* device : offered) {
    if (std::ranges::find(chosen, device) == chosen.end()) candidates.push_back(device);
  }
  const std::size_t total = chosen.size() + candidates.size();
  if (size < 1 || static_cast<std::uint64_t>(size) > total) {
    return std::unexpected(invalid(fmt::format(
        "allocation size {} is not between 1 and the {} devices offered", size, total)));
  }
  const auto wanted = static_cast<std::size_t>(size);
  if (chosen.size() > wanted) {
    return std::unexpected(invalid(
        fmt::format("{} devices must be included in an allocation of {}", chosen.size(), wanted)));
  }
  const std::optional<std::int64_t> node =
      preferred_node(chosen, candidates, wanted - chosen.size());
  std::ranges::sort(candidates, {}, [&](const DeviceState* device) {
    return std::tuple(!device->health.healthy, node && device->device.numa_node != node,
                      device->device.index);
  });
  std::vector<std::string> ids;
  for (const DeviceState* device : chosen) ids.push_back(device->id);
  for (const DeviceState* device : candidates) {
    if (ids.size() == wanted) break;
    ids.push_back(device->id);
  }
  return ids;
}

}  // namespace kiv::device_plugin
