// The plugin as the kubelet meets it, against the fake kubelet and a fake device source: the
// registration and the options, the device list and its health pushed both ways, allocations,
// the kubelet restarting (the plugin's socket deleted; kubelet.sock made anew), a kubelet that
// is not there yet, one that refuses, requests it cannot meet, and the stop.
#include "plugin_loop.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "fake_device_source.hpp"
#include "fake_kubelet.hpp"
#include "kiv/base/file_descriptor.hpp"
#include "kiv/log/capturing_sink.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::device_plugin {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kInterval{100};
constexpr milliseconds kPatience{5000};
const std::string kResource = "kiv.dev/accelerator";
const std::string kEndpoint = "kiv.dev_accelerator.sock";

// Whether `condition` holds within kPatience, looked at every few milliseconds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// run_plugin on a thread of its own, told to stop through an eventfd.
class RunningPlugin {
 public:
  RunningPlugin(PluginOptions options, const HealthMonitor& monitor)
      : stop_(::eventfd(0, EFD_CLOEXEC)),
        result_(std::async(std::launch::async, [this, options = std::move(options), &monitor] {
          return run_plugin(options, monitor, stop_.get());
        })) {}
  ~RunningPlugin() { stop(); }

  // The loop's result once it has ended by itself within kPatience.
  std::optional<std::expected<void, std::string>> ended() {
    if (!result_.valid() || result_.wait_for(kPatience) != std::future_status::ready) {
      return std::nullopt;
    }
    return result_.get();
  }
  // Tells the loop to stop; its result once it has, within kPatience.
  std::optional<std::expected<void, std::string>> stop() {
    if (!result_.valid()) return std::nullopt;
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    return ended();
  }

 private:
  base::FileDescriptor stop_;
  std::future<std::expected<void, std::string>> result_;
};

class PluginLoopTest : public ::testing::Test {
 protected:
  PluginOptions options() const {
    PluginOptions options;
    options.plugin_dir = dir.path();
    options.resource_name = kResource;
    options.health_interval = kInterval;
    return options;
  }
  std::filesystem::path socket() const { return dir / kEndpoint; }

  log::CapturingSink sink{log::Level::debug};
  testing::TempDir dir;
  FakeDeviceSource source{three_devices()};
  std::unique_ptr<HealthMonitor> monitor = HealthMonitor::start(source, kInterval).value();
};

TEST_F(PluginLoopTest, RegistersAfterServingAndIsDialledBack) {
  FakeKubelet kubelet(dir.path());
  RunningPlugin plugin(options(), *monitor);
  const auto registrations = kubelet.wait_for_registrations(1, kPatience);
  ASSERT_TRUE(registrations.has_value());
  const v1beta1::RegisterRequest& request = registrations->front();
  EXPECT_EQ(request.version(), "v1beta1");
  EXPECT_EQ(request.resource_name(), kResource);
  EXPECT_EQ(request.endpoint(), kEndpoint);
  EXPECT_FALSE(request.options().pre_start_required());
  EXPECT_TRUE(request.options().get_preferred_allocation_available());
  // The kubelet dials the endpoint back at once: the plugin was serving before it registered.
  const auto options = kubelet.options_seen(kPatience);
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->get_preferred_allocation_available());
  EXPECT_TRUE(std::filesystem::is_socket(socket()));

  const auto stopped = plugin.stop();
  ASSERT_TRUE(stopped.has_value() && stopped->has_value());
  EXPECT_FALSE(std::filesystem::exists(socket()));
  EXPECT_EQ(sink.find("registered with the kubelet").size(), 1u);
}

TEST_F(PluginLoopTest, ListsTheDevicesAndPushesHealthBothWays) {
  FakeKubelet kubelet(dir.path());
  RunningPlugin plugin(options(), *monitor);
  const auto first =
      kubelet.wait_for_list([](const auto& l) { return all_healthy(l, 3); }, kPatience);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->devices(0).id(), "0000:17:00.0");
  EXPECT_EQ(first->devices(2).id(), "0000:b3:00.0");
  ASSERT_EQ(first->devices(1).topology().nodes_size(), 1);
  EXPECT_EQ(first->devices(1).topology().nodes(0).id(), 1);

  source.set_unhealthy("/dev/kiv1", "register window unreadable");
  const auto lost = kubelet.wait_for_list(
      [](const auto& l) { return health_of(l, "0000:65:00.0") == "Unhealthy"; }, kPatience);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(health_of(*lost, "0000:17:00.0"), "Healthy");

  // Allocating an unhealthy device is refused.
  const auto stub = kubelet.plugin();
  grpc::ClientContext context;
  context.set_deadline(deadline_in(kPatience));
  v1beta1::AllocateRequest request;
  request.add_container_requests()->add_devices_ids("0000:65:00.0");
  v1beta1::AllocateResponse response;
  const grpc::Status status = stub->Allocate(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "device 0000:65:00.0 is unhealthy: register window unreadable");

  source.set_healthy("/dev/kiv1");
  // The list after the unhealthy one is all healthy again.
  bool seen_unhealthy = false;
  EXPECT_TRUE(kubelet
                  .wait_for_list(
                      [&](const auto& l) {
                        if (health_of(l, "0000:65:00.0") == "Unhealthy") seen_unhealthy = true;
                        return seen_unhealthy && all_healthy(l, 3);
                      },
                      kPatience)
                  .has_value());
}

TEST_F(PluginLoopTest, AllocatesOneAndTwoDevicesAndRefusesUnknownOnes) {
  FakeKubelet kubelet(dir.path());
  RunningPlugin plugin(options(), *monitor);
  ASSERT_TRUE(kubelet.wait_for_registrations(1, kPatience).has_value());
  const auto stub = kubelet.plugin();
  const auto allocate = [&](std::vector<std::vector<std::string>> containers,
                            v1beta1::AllocateResponse& response) {
    grpc::ClientContext context;
    context.set_deadline(deadline_in(kPatience));
    v1beta1::AllocateRequest request;
    for (const auto& ids : containers) {
      auto* container = request.add_container_requests();
      for (const auto& id : ids) container->add_devices_ids(id);
    }
    return stub->Allocate(&context, request, &response);
  };

  v1beta1::AllocateResponse one;
  ASSERT_TRUE(allocate({{"0000:65:00.0"}}, one).ok());
  ASSERT_EQ(one.container_responses_size(), 1);
  const auto& given = one.container_responses(0);
  ASSERT_EQ(given.devices_size(), 1);
  EXPECT_EQ(given.devices(0).host_path(), "/dev/kiv1");
  EXPECT_EQ(given.devices(0).container_path(), "/dev/kiv1");
  EXPECT_EQ(given.devices(0).permissions(), "rw");
  EXPECT_EQ(given.envs().at("KIV_VISIBLE_DEVICES"), "/dev/kiv1");
  EXPECT_EQ(given.envs().at("KIV_DEVICE"), "/dev/kiv1");
  EXPECT_EQ(given.mounts_size(), 0);

  v1beta1::AllocateResponse two;
  ASSERT_TRUE(allocate({{"0000:17:00.0", "0000:b3:00.0"}}, two).ok());
  const auto& both = two.container_responses(0);
  ASSERT_EQ(both.devices_size(), 2);
  EXPECT_EQ(both.devices(1).host_path(), "/dev/kiv2");
  EXPECT_EQ(both.envs().at("KIV_VISIBLE_DEVICES"), "/dev/kiv0,/dev/kiv2");
  EXPECT_EQ(both.envs().at("KIV_DEVICE"), "/dev/kiv0");

  const struct {
    std::vector<std::vector<std::string>> containers;
    std::string text;
  } refusals[] = {
      {{{"0000:ff:00.0"}},
       "unknown device ID \"0000:ff:00.0\": this plugin's devices are 0000:17:00.0, "
       "0000:65:00.0, 0000:b3:00.0"},
      {{}, "the request names no container"},
      {{{"0000:17:00.0"}, {"0000:65:00.0"}, {"0000:b3:00.0"}, {"0000:17:00.0"}},
       "the request has 4 containers, more than the 3 devices"},
      {{{}}, "the request names no device"},
  };
  for (const auto& refusal : refusals) {
    v1beta1::AllocateResponse response;
    const grpc::Status status = allocate(refusal.containers, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << refusal.text;
    EXPECT_EQ(status.error_message(), refusal.text);
  }
  EXPECT_EQ(sink.find("request refused").size(), std::size(refusals));
}

TEST_F(PluginLoopTest, AnswersPreferredAllocationsAndPreStart) {
  FakeKubelet kubelet(dir.path());
  RunningPlugin plugin(options(), *monitor);
  ASSERT_TRUE(kubelet.wait_for_registrations(1, kPatience).has_value());
  const auto stub = kubelet.plugin();
  {
    grpc::ClientContext context;
    context.set_deadline(deadline_in(kPatience));
    v1beta1::PreferredAllocationRequest request;
    auto* container = request.add_container_requests();
    for (const char* id : {"0000:b3:00.0", "0000:17:00.0", "0000:65:00.0"}) {
      container->add_available_deviceids(id);
    }
    container->set_allocation_size(2);
    v1beta1::PreferredAllocationResponse response;
    ASSERT_TRUE(stub->GetPreferredAllocation(&context, request, &response).ok());
    ASSERT_EQ(response.container_responses_size(), 1);
    const auto& ids = response.container_responses(0).deviceids();
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()),
              (std::vector<std::string>{"0000:65:00.0", "0000:b3:00.0"}));
  }
  {
    grpc::ClientContext context;
    context.set_deadline(deadline_in(kPatience));
    v1beta1::PreferredAllocationRequest request;
    request.add_container_requests()->set_allocation_size(-1);
    v1beta1::PreferredAllocationResponse response;
    const grpc::Status status = stub->GetPreferredAllocation(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "allocation size -1 is not between 1 and the 0 devices offered");
  }
  {
    grpc::ClientContext context;
    context.set_deadline(deadline_in(kPatience));
    v1beta1::PreStartContainerRequest request;
    request.add_devices_ids("whatever");
    v1beta1::PreStartContainerResponse response;
    EXPECT_TRUE(stub->PreStartContainer(&context, request, &response).ok());
  }
}

TEST_F(PluginLoopTest, ServesAndRegistersAgainWhenItsSocketIsDeleted) {
  FakeKubelet kubelet(dir.path());
  RunningPlugin plugin(options(), *monitor);
  ASSERT_TRUE(kubelet.wait_for_registrations(1, kPatience).has_value());
  ASSERT_TRUE(kubelet.wait_for_list([](const auto& l) { return all_healthy(l, 3); }, kPatience));
  std::filesystem::remove(socket());
  ASSERT_TRUE(kubelet.wait_for_registrations(2, kPatience).has_value());
  EXPECT_TRUE(std::filesystem::is_socket(socket()));
  // The new server answers.
  grpc::ClientContext context;
  context.set_deadline(deadline_in(kPatience));
  v1beta1::DevicePluginOptions answer;
  EXPECT_TRUE(kubelet.plugin()->GetDevicePluginOptions(&context, v1beta1::Empty(), &answer).ok());
  EXPECT_EQ(sink.find("plugin socket removed, serving again").size(), 1u);
}

TEST_F(PluginLoopTest, RegistersAgainWithANewKubelet) {
  std::optional<FakeKubelet> kubelet(std::in_place, dir.path());
  RunningPlugin plugin(options(), *monitor);
  ASSERT_TRUE(kubelet->wait_for_registrations(1, kPatience).has_value());
  // A kubelet restart that leaves the plugin's socket in place: kubelet.sock is made anew.
  kubelet.reset();
  kubelet.emplace(dir.path());
  ASSERT_TRUE(kubelet->wait_for_registrations(1, kPatience).has_value());
  ASSERT_TRUE(kubelet->wait_for_list([](const auto& l) { return all_healthy(l, 3); }, kPatience));
}

TEST_F(PluginLoopTest, RetriesUntilAKubeletAppears) {
  RunningPlugin plugin(options(), *monitor);
  ASSERT_TRUE(eventually([&] { return sink.find("kubelet not reachable, retrying").size() >= 2; }));
  const auto retry = sink.find("kubelet not reachable, retrying").front();
  EXPECT_EQ(retry.level, log::Level::warn);
  EXPECT_EQ(retry.field("error"), (dir / "kubelet.sock").string() + " does not exist");
  // The plugin serves meanwhile.
  EXPECT_TRUE(std::filesystem::is_socket(socket()));
  FakeKubelet kubelet(dir.path());
  EXPECT_TRUE(kubelet.wait_for_registrations(1, kPatience).has_value());
}

TEST_F(PluginLoopTest, BacksOffWhileKubeletSockIsNotServed) {
  // A kubelet.sock left behind by a kubelet that is gone: connections to it are refused.
  base::FileDescriptor stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "kubelet.sock").string();
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  RunningPlugin plugin(options(), *monitor);
  const auto retries = [&] { return sink.find("kubelet not reachable, retrying"); };
  ASSERT_TRUE(eventually([&] { return retries().size() >= 4; }));
  std::vector<std::string> delays;
  for (const auto& retry : retries()) delays.push_back(retry.field("retry_in_ms").value());
  delays.resize(4);
  EXPECT_EQ(delays, (std::vector<std::string>{"100", "200", "400", "800"}));
}

TEST_F(PluginLoopTest, EndsWhenTheKubeletRefuses) {
  FakeKubelet kubelet(dir.path(), "resource kiv.dev/accelerator is registered by another plugin");
  RunningPlugin plugin(options(), *monitor);
  const auto result = plugin.ended();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(),
            "the kubelet refused the registration of kiv.dev/accelerator: resource "
            "kiv.dev/accelerator is registered by another plugin");
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(PluginLoopTest, RefusesAPluginDirThatIsNoFolder) {
  PluginOptions missing = options();
  missing.plugin_dir = dir / "nowhere";
  const auto result = run_plugin(missing, *monitor, -1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (dir / "nowhere").string() +
                                " is not a folder: is the kubelet's device-plugin folder mounted "
                                "there? --plugin-dir names another");
}

}  // namespace
}  // namespace kiv::device_plugin
