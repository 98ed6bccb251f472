// The DevicePlugin service served on a unix socket. Starting replaces a socket an earlier run
// left behind; stopping ends the streams, shuts the server down within a deadline and removes
// the socket file when it is still the one this server made.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "device_plugin_service.hpp"
#include "file_identity.hpp"
#include "health_monitor.hpp"

namespace kiv::device_plugin {

class PluginServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<PluginServer>, std::string> start(
      const std::filesystem::path& socket, const HealthMonitor& monitor);
  ~PluginServer();
  PluginServer(const PluginServer&) = delete;
  PluginServer& operator=(const PluginServer&) = delete;

  // Whether the socket file is still the one this server made (the kubelet deletes it when it
  // restarts).
  bool socket_present() const;

 private:
  PluginServer(std::filesystem::path socket, const HealthMonitor& monitor);

  std::filesystem::path socket_;
  FileIdentity identity_;
  DevicePluginService service_;
  std::unique_ptr<grpc::Server> server_;
};

// Why `socket` cannot be a unix socket's path, or nothing when it can.
[[nodiscard]] std::expected<void, std::string> check_socket_path(
    const std::filesystem::path& socket);

}  // namespace kiv::device_plugin
