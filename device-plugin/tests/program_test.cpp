// kiv-device-plugin run as a node runs it, beside the fake kubelet: it registers, and SIGTERM
// or SIGINT ends it with status 0, its socket removed; what is wrong on its command line ends
// it with status 2 and says what. Under `kiv emulate --devices 3` it advertises the three
// devices, hands them out, follows a fault on one of them both ways and comes back after the
// kubelet restarts.
#include <signal.h>

#include <grpcpp/client_context.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_program.hpp"
#include "fake_kubelet.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::device_plugin {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{10000};
const std::string kPlugin = KIV_DEVICE_PLUGIN;
const std::string kKiv = KIV_PROGRAM;

class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return dir / "kiv.dev_accelerator.sock"; }

  // The plugin under `kiv emulate --devices 3`, with the emulator's `faults` and the plugin's
  // `options` added.
  ChildProgram emulated_plugin(const std::vector<std::string>& faults,
                               const std::vector<std::string>& options = {},
                               const std::vector<std::string>& environment = {}) const {
    std::vector<std::string> args = {kKiv, "emulate", "--devices", "3"};
    args.insert(args.end(), faults.begin(), faults.end());
    args.insert(args.end(), {"--", kPlugin, "--plugin-dir", dir.path().string(), "-v"});
    args.insert(args.end(), options.begin(), options.end());
    return ChildProgram(args, dir / "output", environment);
  }

  testing::TempDir dir;
};

TEST_F(ProgramTest, StopSignalsEndItWithSuccessAndTakeItsSocketAway) {
  for (const int signal : {SIGTERM, SIGINT}) {
    FakeKubelet kubelet(dir.path());
    ChildProgram plugin({kPlugin, "--plugin-dir", dir.path().string(), "-v"}, dir / "output");
    ASSERT_TRUE(plugin.started());
    ASSERT_TRUE(kubelet.wait_for_registrations(1, kPatience).has_value()) << plugin.output();
    ASSERT_TRUE(std::filesystem::is_socket(socket()));
    plugin.signal(signal);
    EXPECT_EQ(plugin.wait(kPatience), 0) << plugin.output();
    EXPECT_FALSE(std::filesystem::exists(socket())) << strsignal(signal);
    EXPECT_NE(plugin.output().find("info kiv_device_plugin: stopping"), std::string::npos)
        << plugin.output();
  }
}

// Allocate for one container asking for `ids`.
grpc::Status allocate(v1beta1::DevicePlugin::Stub& plugin, const std::vector<std::string>& ids,
                      v1beta1::AllocateResponse& response) {
  grpc::ClientContext context;
  context.set_deadline(deadline_in(kPatience));
  v1beta1::AllocateRequest request;
  auto* container = request.add_container_requests();
  for (const std::string& id : ids) container->add_devices_ids(id);
  return plugin.Allocate(&context, request, &response);
}

TEST_F(ProgramTest, UnderTheEmulatorAdvertisesAllocatesAndOutlivesKubeletRestarts) {
  std::optional<FakeKubelet> kubelet(std::in_place, dir.path());
  ChildProgram plugin = emulated_plugin({});
  ASSERT_TRUE(plugin.started());
  const auto registrations = kubelet->wait_for_registrations(1, kPatience);
  ASSERT_TRUE(registrations.has_value()) << plugin.output();
  EXPECT_EQ(registrations->front().version(), "v1beta1");
  EXPECT_EQ(registrations->front().resource_name(), "kiv.dev/accelerator");
  EXPECT_EQ(registrations->front().endpoint(), "kiv.dev_accelerator.sock");
  EXPECT_FALSE(registrations->front().options().pre_start_required());
  EXPECT_TRUE(registrations->front().options().get_preferred_allocation_available());
  const auto options = kubelet->options_seen(kPatience);
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->get_preferred_allocation_available());

  // Emulated nodes have no PCI address: each is known by its node's name.
  const auto list =
      kubelet->wait_for_list([](const auto& l) { return all_healthy(l, 3); }, kPatience);
  ASSERT_TRUE(list.has_value()) << plugin.output();
  EXPECT_EQ(list->devices(0).id(), "kiv0");
  EXPECT_EQ(list->devices(1).id(), "kiv1");
  EXPECT_EQ(list->devices(2).id(), "kiv2");

  const auto stub = kubelet->plugin();
  v1beta1::AllocateResponse one;
  ASSERT_TRUE(allocate(*stub, {"kiv1"}, one).ok());
  ASSERT_EQ(one.container_responses_size(), 1);
  const auto& given = one.container_responses(0);
  ASSERT_EQ(given.devices_size(), 1);
  const std::filesystem::path kiv1 = given.devices(0).host_path();
  EXPECT_EQ(kiv1.filename(), "kiv1");
  EXPECT_TRUE(std::filesystem::is_regular_file(kiv1)) << kiv1;
  EXPECT_EQ(given.devices(0).container_path(), kiv1.string());
  EXPECT_EQ(given.devices(0).permissions(), "rw");
  EXPECT_EQ(given.envs().at("KIV_VISIBLE_DEVICES"), kiv1.string());
  EXPECT_EQ(given.envs().at("KIV_DEVICE"), kiv1.string());

  v1beta1::AllocateResponse two;
  ASSERT_TRUE(allocate(*stub, {"kiv2", "kiv0"}, two).ok());
  const auto& both = two.container_responses(0);
  ASSERT_EQ(both.devices_size(), 2);
  const std::string kiv0 = (kiv1.parent_path() / "kiv0").string();
  const std::string kiv2 = (kiv1.parent_path() / "kiv2").string();
  EXPECT_EQ(both.devices(0).host_path(), kiv2);
  EXPECT_EQ(both.devices(1).host_path(), kiv0);
  EXPECT_EQ(both.envs().at("KIV_VISIBLE_DEVICES"), kiv2 + "," + kiv0);
  EXPECT_EQ(both.envs().at("KIV_DEVICE"), kiv2);

  v1beta1::AllocateResponse unknown;
  const grpc::Status refused = allocate(*stub, {"kiv3"}, unknown);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(),
            "unknown device ID \"kiv3\": this plugin's devices are kiv0, kiv1, kiv2");

  // The kubelet restarting deletes the plugin's socket: the plugin serves and registers again.
  std::filesystem::remove(socket());
  ASSERT_TRUE(kubelet->wait_for_registrations(2, kPatience).has_value()) << plugin.output();
  EXPECT_TRUE(std::filesystem::is_socket(socket()));
  // A new kubelet.sock alone: a new registration too.
  kubelet.reset();
  kubelet.emplace(dir.path());
  ASSERT_TRUE(kubelet->wait_for_registrations(1, kPatience).has_value()) << plugin.output();
  ASSERT_TRUE(kubelet->wait_for_list([](const auto& l) { return all_healthy(l, 3); }, kPatience));

  // kiv emulate hands SIGTERM on and exits with the plugin's status; 1 had the plugin left
  // anything behind on a device.
  plugin.signal(SIGTERM);
  EXPECT_EQ(plugin.wait(kPatience), 0) << plugin.output();
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ProgramTest, UnderTheEmulatorAFaultOnOneDeviceIsPushedBothWays) {
  // The fifth and sixth health checks of device 1 find that its node does not open (EIO); the
  // seventh finds it well again. With a check every 400 ms, that is from about 1.6 s after the
  // start to about 2.4 s.
  FakeKubelet kubelet(dir.path());
  ChildProgram plugin =
      emulated_plugin({"--fail-open", "EIO@5@device1", "--fail-open", "EIO@6@device1"},
                      {"--health-interval", "400"});
  ASSERT_TRUE(plugin.started());
  ASSERT_TRUE(kubelet.wait_for_list([](const auto& l) { return all_healthy(l, 3); }, kPatience))
      << plugin.output();
  const auto lost = kubelet.wait_for_list(
      [](const auto& l) { return health_of(l, "kiv1") == "Unhealthy"; }, kPatience);
  ASSERT_TRUE(lost.has_value()) << plugin.output();
  EXPECT_EQ(health_of(*lost, "kiv0"), "Healthy");
  EXPECT_EQ(health_of(*lost, "kiv2"), "Healthy");
  bool seen_unhealthy = false;
  EXPECT_TRUE(kubelet
                  .wait_for_list(
                      [&](const auto& l) {
                        if (health_of(l, "kiv1") == "Unhealthy") seen_unhealthy = true;
                        return seen_unhealthy && all_healthy(l, 3);
                      },
                      kPatience)
                  .has_value())
      << plugin.output();
  plugin.signal(SIGTERM);
  EXPECT_EQ(plugin.wait(kPatience), 0) << plugin.output();
  const std::string output = plugin.output();
  EXPECT_NE(output.find("device unhealthy"), std::string::npos) << output;
  EXPECT_NE(output.find("Input/output error"), std::string::npos) << output;
  EXPECT_NE(output.find("device healthy again"), std::string::npos) << output;
}

TEST_F(ProgramTest, UnderTheEmulatorAdvertisesTheVisibleDevicesOnly) {
  FakeKubelet kubelet(dir.path());
  ChildProgram plugin = emulated_plugin({}, {}, {"KIV_VISIBLE_DEVICES=2,0"});
  const auto list =
      kubelet.wait_for_list([](const auto& l) { return all_healthy(l, 2); }, kPatience);
  ASSERT_TRUE(list.has_value()) << plugin.output();
  EXPECT_EQ(list->devices(0).id(), "kiv2");
  EXPECT_EQ(list->devices(1).id(), "kiv0");
  plugin.signal(SIGTERM);
  EXPECT_EQ(plugin.wait(kPatience), 0) << plugin.output();
}

TEST_F(ProgramTest, LogsJsonLines) {
  ChildProgram plugin({kPlugin, "--plugin-dir", dir.path().string(), "-v", "--log-format", "json"},
                      dir / "output");
  FakeKubelet kubelet(dir.path());
  ASSERT_TRUE(kubelet.wait_for_registrations(1, kPatience).has_value()) << plugin.output();
  plugin.signal(SIGTERM);
  ASSERT_EQ(plugin.wait(kPatience), 0) << plugin.output();
  std::istringstream lines(plugin.output());
  bool registered = false;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line);
    EXPECT_EQ(event.at("target"), "kiv_device_plugin") << line;
    if (event.at("message") == "registered with the kubelet") {
      registered = true;
      EXPECT_EQ(event.at("fields").at("resource_name"), "kiv.dev/accelerator");
    }
  }
  EXPECT_TRUE(registered) << plugin.output();
}

TEST_F(ProgramTest, RefusesWhatItCannotUse) {
  // A folder whose socket path would not fit in a unix socket's address.
  const std::filesystem::path deep = dir / std::string(100, 'd');
  std::filesystem::create_directory(deep);
  const std::string too_long = (deep / "kiv.dev_accelerator.sock").string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--resource-name", "accelerator"},
       2,
       "kiv-device-plugin: --resource-name: resource name \"accelerator\" has no domain: write "
       "DOMAIN/NAME, such as kiv.dev/accelerator\nRun with --help for more information.\n"},
      {{"--health-interval", "0"}, 2, "--health-interval: Value 0 not in range 10 to 3600000"},
      {{"--health-interval", "soon"}, 2, "--health-interval"},
      {{"--plugin-dir", "/dev/null"},
       1,
       "kiv-device-plugin: /dev/null is not a folder: is the kubelet's device-plugin folder "
       "mounted there? --plugin-dir names another\n"},
      {{"--plugin-dir", deep.string()},
       1,
       fmt::format("kiv-device-plugin: {} is {} bytes long; a unix socket's path holds at most "
                   "107\n",
                   too_long, too_long.size())},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kPlugin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProgram plugin(args, dir / "output");
    EXPECT_EQ(plugin.wait(kPatience), c.status) << c.args.front();
    EXPECT_NE(plugin.output().find(c.says), std::string::npos) << plugin.output();
  }
}

}  // namespace
}  // namespace kiv::device_plugin
