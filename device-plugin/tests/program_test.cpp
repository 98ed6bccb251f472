// kiv-device-plugin run as a node runs it, beside the fake kubelet: it registers, and SIGTERM
// or SIGINT ends it with status 0, its socket removed; what is wrong on its command line ends
// it with status 2 and says what.
#include <signal.h>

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

class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return dir / "kiv.dev_accelerator.sock"; }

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
