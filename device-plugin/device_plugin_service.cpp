#include "device_plugin_service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "allocation.hpp"
#include "kiv/log/log.hpp"
#include "plugin_log.hpp"

namespace kiv::device_plugin {
namespace {

// How often a ListAndWatch stream with nothing to send looks whether the kubelet has gone.
constexpr std::chrono::milliseconds kGoneCheck{500};

v1beta1::ListAndWatchResponse list_response(const std::vector<DeviceState>& devices) {
  v1beta1::ListAndWatchResponse response;
  for (const DeviceState& state : devices) {
    v1beta1::Device* device = response.add_devices();
    device->set_id(state.id);
    device->set_health(state.health.healthy ? "Healthy" : "Unhealthy");
    if (state.device.numa_node)
      device->mutable_topology()->add_nodes()->set_id(*state.device.numa_node);
  }
  return response;
}

grpc::Status refused(std::string_view call, const RefusedRequest& refusal) {
  log::warn(kLogTarget, "request refused", log::field("call", call),
            log::field("error", refusal.text));
  const grpc::StatusCode code = refusal.reason == RefusedRequest::Reason::invalid_argument
                                    ? grpc::StatusCode::INVALID_ARGUMENT
                                    : grpc::StatusCode::FAILED_PRECONDITION;
  return {code, refusal.text};
}

// A request for more containers than there are devices cannot be met: each container that is
// given devices is given its own.
std::optional<RefusedRequest> too_many_containers(int containers, std::size_t devices) {
  if (containers == 0) {
    return RefusedRequest{RefusedRequest::Reason::invalid_argument,
                          "the request names no container"};
  }
  if (static_cast<std::size_t>(containers) > devices) {
    return RefusedRequest{RefusedRequest::Reason::invalid_argument,
                          fmt::format("the request has {} containers, more than the {} devices",
                                      containers, devices)};
  }
  return std::nullopt;
}

std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

}  // namespace

v1beta1::DevicePluginOptions plugin_options() {
  v1beta1::DevicePluginOptions options;
  options.set_pre_start_required(false);
  options.set_get_preferred_allocation_available(true);
  return options;
}

grpc::Status DevicePluginService::GetDevicePluginOptions(grpc::ServerContext*,
                                                         const v1beta1::Empty*,
                                                         v1beta1::DevicePluginOptions* response) {
  *response = plugin_options();
  return grpc::Status::OK;
}

grpc::Status DevicePluginService::ListAndWatch(
    grpc::ServerContext* context, const v1beta1::Empty*,
    grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) {
  log::info(kLogTarget, "kubelet watching devices");
  const std::stop_token stop = stop_.get_token();
  std::uint64_t seen = 0;
  std::optional<std::string> sent;
  while (!stop.stop_requested() && !context->IsCancelled()) {
    const std::optional<DeviceSnapshot> snapshot = monitor_.wait_for_change(seen, stop, kGoneCheck);
    if (!snapshot) continue;
    seen = snapshot->generation;
    const v1beta1::ListAndWatchResponse response = list_response(snapshot->devices);
    // A change the kubelet cannot see (a new reason for a device that stays unhealthy) is not
    // sent again.
    std::string wire = response.SerializeAsString();
    if (wire == sent) continue;
    if (!writer->Write(response)) break;
    sent = std::move(wire);
    log::debug(kLogTarget, "device list sent", log::field("devices", response.devices_size()),
               log::field("generation", seen));
  }
  log::info(kLogTarget, "kubelet stopped watching devices");
  return grpc::Status::OK;
}

grpc::Status DevicePluginService::GetPreferredAllocation(
    grpc::ServerContext*, const v1beta1::PreferredAllocationRequest* request,
    v1beta1::PreferredAllocationResponse* response) {
  const DeviceSnapshot snapshot = monitor_.current();
  if (auto refusal =
          too_many_containers(request->container_requests_size(), snapshot.devices.size())) {
    return refused("GetPreferredAllocation", *refusal);
  }
  for (const v1beta1::ContainerPreferredAllocationRequest& container :
       request->container_requests()) {
    const auto ids = preferred_allocation(texts(container.available_deviceids()),
                                          texts(container.must_include_deviceids()),
                                          container.allocation_size(), snapshot.devices);
    if (!ids) return refused("GetPreferredAllocation", ids.error());
    v1beta1::ContainerPreferredAllocationResponse* answer = response->add_container_responses();
    for (const std::string& id : *ids) answer->add_deviceids(id);
  }
  return grpc::Status::OK;
}

grpc::Status DevicePluginService::Allocate(grpc::ServerContext*,
                                           const v1beta1::AllocateRequest* request,
                                           v1beta1::AllocateResponse* response) {
  const DeviceSnapshot snapshot = monitor_.current();
  if (auto refusal =
          too_many_containers(request->container_requests_size(), snapshot.devices.size())) {
    return refused("Allocate", *refusal);
  }
  for (const v1beta1::ContainerAllocateRequest& container : request->container_requests()) {
    const std::vector<std::string> ids = texts(container.devices_ids());
    const auto allocation = allocate(ids, snapshot.devices);
    if (!allocation) return refused("Allocate", allocation.error());
    v1beta1::ContainerAllocateResponse* answer = response->add_container_responses();
    for (const std::string& node : allocation->nodes) {
      v1beta1::DeviceSpec* mount = answer->add_devices();
      mount->set_host_path(node);
      mount->set_container_path(node);
      mount->set_permissions("rw");
    }
    for (const auto& [name, value] : allocation->environment)
      (*answer->mutable_envs())[name] = value;
    log::info(kLogTarget, "devices allocated",
              log::field("ids", fmt::format("{}", fmt::join(ids, ","))),
              log::field("nodes", fmt::format("{}", fmt::join(allocation->nodes, ","))));
  }
  return grpc::Status::OK;
}

grpc::Status DevicePluginService::PreStartContainer(grpc::ServerContext*,
                                                    const v1beta1::PreStartContainerRequest*,
                                                    v1beta1::PreStartContainerResponse*) {
  // Nothing to prepare: a device is ready for a container as it is.
  return grpc::Status::OK;
}

}  // namespace kiv::device_plugin
