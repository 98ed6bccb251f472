// The plugin's life beside the kubelet: serve on its socket, then register; serve and register
// again when the kubelet restarts (it deletes the plugin's socket and makes kubelet.sock anew);
// retry with a bounded back-off while the kubelet cannot be reached; stop when told.
#pragma once

#include <expected>
#include <string>

#include "health_monitor.hpp"
#include "plugin_options.hpp"

namespace kiv::device_plugin {

// Runs until `stop_fd` becomes readable, then stops serving and removes the socket. Fails when
// the plugin cannot serve, or when the kubelet refuses the registration.
[[nodiscard]] std::expected<void, std::string> run_plugin(const PluginOptions& options,
                                                          const HealthMonitor& monitor,
                                                          int stop_fd);

}  // namespace kiv::device_plugin
