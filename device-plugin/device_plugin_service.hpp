// The DevicePlugin service the kubelet calls on the plugin's socket: the options, the devices
// and their health as a stream, preferred allocations and allocations.
#pragma once

#include <stop_token>

#include "deviceplugin/v1beta1/api.grpc.pb.h"
#include "health_monitor.hpp"

namespace kiv::device_plugin {

// What the plugin asks of the kubelet: no PreStartContainer calls; GetPreferredAllocation
// answered.
v1beta1::DevicePluginOptions plugin_options();

class DevicePluginService final : public v1beta1::DevicePlugin::Service {
 public:
  explicit DevicePluginService(const HealthMonitor& monitor) : monitor_(monitor) {}

  // Ends the ListAndWatch streams, so that the server can shut down at once.
  void stop() { stop_.request_stop(); }

  grpc::Status GetDevicePluginOptions(grpc::ServerContext* context, const v1beta1::Empty* request,
                                      v1beta1::DevicePluginOptions* response) override;
  grpc::Status ListAndWatch(grpc::ServerContext* context, const v1beta1::Empty* request,
                            grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) override;
  grpc::Status GetPreferredAllocation(grpc::ServerContext* context,
                                      const v1beta1::PreferredAllocationRequest* request,
                                      v1beta1::PreferredAllocationResponse* response) override;
  grpc::Status Allocate(grpc::ServerContext* context, const v1beta1::AllocateRequest* request,
                        v1beta1::AllocateResponse* response) override;
  grpc::Status PreStartContainer(grpc::ServerContext* context,
                                 const v1beta1::PreStartContainerRequest* request,
                                 v1beta1::PreStartContainerResponse* response) override;

 private:
  const HealthMonitor& monitor_;
  std::stop_source stop_;
};

}  // namespace kiv::device_plugin
