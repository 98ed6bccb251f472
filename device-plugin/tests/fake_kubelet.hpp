// A kubelet for the tests: the Registration service on kubelet.sock in a folder, which records
// every registration and then dials the plugin back as the kubelet does (GetDevicePluginOptions,
// then a ListAndWatch stream whose lists it keeps). Every wait is bounded; the server shuts down
// within a deadline and the streams are cancelled when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/server.h>

#include "deviceplugin/v1beta1/api.grpc.pb.h"

namespace kiv::device_plugin {

class FakeKubelet final : public v1beta1::Registration::Service {
 public:
  // Serves on DIR/kubelet.sock; `refusal`, when given, is the error every Register gets.
  explicit FakeKubelet(std::filesystem::path dir, std::optional<std::string> refusal = {});
  ~FakeKubelet() override;
  FakeKubelet(const FakeKubelet&) = delete;
  FakeKubelet& operator=(const FakeKubelet&) = delete;

  grpc::Status Register(grpc::ServerContext* context, const v1beta1::RegisterRequest* request,
                        v1beta1::Empty* response) override;

  // The registrations once there are at least `count`, or nothing after `timeout`.
  std::optional<std::vector<v1beta1::RegisterRequest>> wait_for_registrations(
      std::size_t count, std::chrono::milliseconds timeout);
  // The first list received from the plugin, since the start, that `wanted` accepts; nothing
  // after `timeout`.
  std::optional<v1beta1::ListAndWatchResponse> wait_for_list(
      const std::function<bool(const v1beta1::ListAndWatchResponse&)>& wanted,
      std::chrono::milliseconds timeout);
  // The options the plugin gave when it was dialled back, once it was.
  std::optional<v1beta1::DevicePluginOptions> options_seen(std::chrono::milliseconds timeout);

  // A client of the plugin that registered last.
  std::unique_ptr<v1beta1::DevicePlugin::Stub> plugin();

 private:
  void dial_back(std::string endpoint);

  std::filesystem::path dir_;
  std::optional<std::string> refusal_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<v1beta1::RegisterRequest> registrations_;
  std::vector<v1beta1::ListAndWatchResponse> lists_;
  std::optional<v1beta1::DevicePluginOptions> options_;
  std::vector<std::shared_ptr<grpc::ClientContext>> streams_;
  bool stopping_ = false;
  std::vector<std::jthread> watchers_;
  std::unique_ptr<grpc::Server> server_;
};

// Whether `list` has `count` devices, every one healthy.
bool all_healthy(const v1beta1::ListAndWatchResponse& list, int count);
// The health `list` gives the device `id`: "Healthy", "Unhealthy", or "absent".
std::string health_of(const v1beta1::ListAndWatchResponse& list, const std::string& id);

// A deadline `timeout` from now, for a call of a test.
std::chrono::system_clock::time_point deadline_in(std::chrono::milliseconds timeout);

}  // namespace kiv::device_plugin
