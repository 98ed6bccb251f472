// What the plugin is told on its command line, and what it assumes when it is told nothing: the
// kubelet's device-plugin folder, the resource the devices are scheduled as, how often their
// health is checked.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::device_plugin {

inline constexpr std::string_view kDefaultPluginDir = "/var/lib/kubelet/device-plugins";
inline constexpr std::string_view kKubeletSocket = "kubelet.sock";
inline constexpr std::string_view kDefaultResourceName = "kiv.dev/accelerator";
inline constexpr std::chrono::milliseconds kDefaultHealthInterval{5000};

struct PluginOptions {
  std::filesystem::path plugin_dir{kDefaultPluginDir};
  std::string resource_name{kDefaultResourceName};
  std::chrono::milliseconds health_interval = kDefaultHealthInterval;
};

// The plugin's socket in the folder, named after the resource ("kiv.dev_accelerator.sock"), so
// that plugins for two resources do not share one.
std::string socket_name(std::string_view resource_name);

// Why `name` is not an extended resource name the kubelet takes ("DOMAIN/NAME": a DNS subdomain,
// not one of Kubernetes' own, then a name of letters, digits, '-', '_' and '.'), or nothing.
[[nodiscard]] std::expected<void, std::string> check_resource_name(std::string_view name);

}  // namespace kiv::device_plugin
