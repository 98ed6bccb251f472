#include "fake_kubelet.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace kiv::device_plugin {
namespace {

constexpr std::chrono::seconds kCallTimeout{5};

std::shared_ptr<grpc::Channel> channel_to(const std::filesystem::path& socket) {
  return grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
}

}  // namespace

bool all_healthy(const v1beta1::ListAndWatchResponse& list, int count) {
  if (list.devices_size() != count) return false;
  for (const v1beta1::Device& device : list.devices()) {
    if (device.health() != "Healthy") return false;
  }
  return true;
}

std::string health_of(const v1beta1::ListAndWatchResponse& list, const std::string& id) {
  for (const v1beta1::Device& device : list.devices()) {
    if (device.id() == id) return device.health();
  }
  return "absent";
}

std::chrono::system_clock::time_point deadline_in(std::chrono::milliseconds timeout) {
  return std::chrono::system_clock::now() + timeout;
}

FakeKubelet::FakeKubelet(std::filesystem::path dir, std::optional<std::string> refusal)
    : dir_(std::move(dir)), refusal_(std::move(refusal)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + (dir_ / "kubelet.sock").string(),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
}

FakeKubelet::~FakeKubelet() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& stream : streams_) stream->TryCancel();
  }
  server_->Shutdown(deadline_in(std::chrono::seconds(2)));
  server_->Wait();
  watchers_.clear();
  std::error_code ignored;
  std::filesystem::remove(dir_ / "kubelet.sock", ignored);
}

grpc::Status FakeKubelet::Register(grpc::ServerContext*, const v1beta1::RegisterRequest* request,
                                   v1beta1::Empty*) {
  if (refusal_) return {grpc::StatusCode::INVALID_ARGUMENT, *refusal_};
  std::lock_guard lock(mutex_);
  registrations_.push_back(*request);
  changed_.notify_all();
  if (!stopping_) {
    watchers_.emplace_back([this, endpoint = request->endpoint()] { dial_back(endpoint); });
  }
  return grpc::Status::OK;
}

void FakeKubelet::dial_back(std::string endpoint) {
  const auto stub = v1beta1::DevicePlugin::NewStub(channel_to(dir_ / endpoint));
  {
    grpc::ClientContext context;
    context.set_deadline(deadline_in(kCallTimeout));
    v1beta1::DevicePluginOptions options;
    if (!stub->GetDevicePluginOptions(&context, v1beta1::Empty(), &options).ok()) return;
    std::lock_guard lock(mutex_);
    options_ = options;
    changed_.notify_all();
  }
  const auto context = std::make_shared<grpc::ClientContext>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    streams_.push_back(context);
  }
  const auto reader = stub->ListAndWatch(context.get(), v1beta1::Empty());
  v1beta1::ListAndWatchResponse list;
  while (reader->Read(&list)) {
    std::lock_guard lock(mutex_);
    lists_.push_back(list);
    changed_.notify_all();
  }
  reader->Finish();
}

std::optional<std::vector<v1beta1::RegisterRequest>> FakeKubelet::wait_for_registrations(
    std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return registrations_.size() >= count; })) {
    return std::nullopt;
  }
  return registrations_;
}

std::optional<v1beta1::ListAndWatchResponse> FakeKubelet::wait_for_list(
    const std::function<bool(const v1beta1::ListAndWatchResponse&)>& wanted,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<v1beta1::ListAndWatchResponse> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& list : lists_) {
      if (wanted(list)) {
        found = list;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<v1beta1::DevicePluginOptions> FakeKubelet::options_seen(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return options_.has_value(); });
  return options_;
}

std::unique_ptr<v1beta1::DevicePlugin::Stub> FakeKubelet::plugin() {
  std::lock_guard lock(mutex_);
  return v1beta1::DevicePlugin::NewStub(channel_to(dir_ / registrations_.back().endpoint()));
}

}  // namespace kiv::device_plugin
