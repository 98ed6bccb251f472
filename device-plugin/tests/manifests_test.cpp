// The manifests in deploy/ agree with the program's defaults: the DaemonSet mounts the host's
// device-plugin folder and device folder where the plugin looks for them when it is told
// nothing, and tells it nothing else; the example pod asks for the resource the plugin
// advertises. The YAML is read by Python's yaml module and handed over as JSON.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_device_source.hpp"
#include "kiv/testing/program_run.hpp"
#include "plugin_options.hpp"

namespace kiv::device_plugin {
namespace {

const std::filesystem::path kDeploy = KIV_DEPLOY_DIR;

// The documents of the YAML file, as JSON.
nlohmann::json documents(const std::string& file) {
  const testing::ProgramRun run = testing::run_shell(
      "python3 -c 'import json, sys, yaml; json.dump(list(yaml.safe_load_all(open(sys.argv[1]))), "
      "sys.stdout)' " +
      (kDeploy / file).string());
  EXPECT_EQ(run.status, 0) << run.out;
  return nlohmann::json::parse(run.out);
}

const nlohmann::json& named(const nlohmann::json& list, const std::string& name) {
  for (const nlohmann::json& item : list) {
    if (item.value("name", "") == name) return item;
  }
  throw std::runtime_error("nothing named " + name);
}

// The host folder the container sees at `path`, through a hostPath volume, or "" when none.
std::string host_folder_at(const nlohmann::json& pod, const nlohmann::json& container,
                           const std::string& path) {
  for (const nlohmann::json& mount : container.at("volumeMounts")) {
    if (mount.at("mountPath") != path) continue;
    const nlohmann::json& volume = named(pod.at("volumes"), mount.at("name"));
    return volume.at("hostPath").at("path");
  }
  return "";
}

TEST(Manifests, DaemonSetMountsTheFoldersThePluginLooksIn) {
  const nlohmann::json daemon_set = documents("kiv-device-plugin.yaml").at(0);
  EXPECT_EQ(daemon_set.at("kind"), "DaemonSet");
  const nlohmann::json& pod = daemon_set.at("spec").at("template").at("spec");
  const nlohmann::json& plugin = named(pod.at("containers"), "kiv-device-plugin");
  const std::string plugin_dir(kDefaultPluginDir);
  EXPECT_EQ(host_folder_at(pod, plugin, plugin_dir), plugin_dir);
  EXPECT_EQ(host_folder_at(pod, plugin, kDeviceDir), kDeviceDir);
  // The defaults stand: nothing on the command line names another folder or resource.
  for (const nlohmann::json& word : plugin.at("args")) {
    const std::string arg = word;
    EXPECT_FALSE(arg.starts_with("--plugin-dir") || arg.starts_with("--resource-name")) << arg;
  }
  EXPECT_EQ(daemon_set.at("spec").at("selector").at("matchLabels"),
            daemon_set.at("spec").at("template").at("metadata").at("labels"));
}

TEST(Manifests, ExamplePodAsksForTheResourceThePluginAdvertises) {
  const nlohmann::json pod = documents("example-pod.yaml").at(0);
  EXPECT_EQ(pod.at("kind"), "Pod");
  const nlohmann::json& limits = pod.at("spec").at("containers").at(0).at("resources").at("limits");
  EXPECT_EQ(limits.at(std::string(kDefaultResourceName)), 1);
}

}  // namespace
}  // namespace kiv::device_plugin
