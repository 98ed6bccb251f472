#include "plugin_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "kiv/base/try.hpp"
#include "kiv/log/log.hpp"
#include "plugin_log.hpp"

namespace kiv::device_plugin {
namespace {

// How long calls in flight may take to end once the server stops, before they are cancelled.
constexpr std::chrono::seconds kShutdownGrace{2};

// Removes what an earlier run left at `socket`; anything but a socket stays, and is an error.
std::expected<void, std::string> remove_stale_socket(const std::filesystem::path& socket) {
  struct stat status {};
  if (::lstat(socket.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(fmt::format("{}: {}", socket.string(), std::strerror(errno)));
  }
  if (!S_ISSOCK(status.st_mode)) {
    return std::unexpected(
        fmt::format("{} exists and is not a socket: move it away", socket.string()));
  }
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        fmt::format("cannot remove the old socket {}: {}", socket.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_socket_path(const std::filesystem::path& socket) {
  constexpr std::size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;
  if (socket.native().size() > kLongest) {
    return std::unexpected(fmt::format("{} is {} bytes long; a unix socket's path holds at most {}",
                                       socket.string(), socket.native().size(), kLongest));
  }
  if (socket.native().find('\0') != std::string::npos) {
    return std::unexpected("a unix socket's path cannot hold a NUL byte");
  }
  return {};
}

std::expected<std::unique_ptr<PluginServer>, std::string> PluginServer::start(
    const std::filesystem::path& socket, const HealthMonitor& monitor) {
  KIV_TRY(check_socket_path(socket));
  KIV_TRY(remove_stale_socket(socket));
  std::unique_ptr<PluginServer> server(new PluginServer(socket, monitor));
  grpc::ServerBuilder builder;
  builder.AddListeningPort(fmt::format("unix:{}", socket.string()),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(&server->service_);
  server->server_ = builder.BuildAndStart();
  if (server->server_ == nullptr) {
    return std::unexpected(fmt::format("cannot serve on {}", socket.string()));
  }
  const std::optional<FileIdentity> identity = file_identity(socket);
  if (!identity) {
    return std::unexpected(fmt::format("{} is gone as soon as it was made", socket.string()));
  }
  server->identity_ = *identity;
  log::info(kLogTarget, "serving the device plugin", log::field("socket", socket.string()));
  return server;
}

PluginServer::PluginServer(std::filesystem::path socket, const HealthMonitor& monitor)
    : socket_(std::move(socket)), service_(monitor) {}

PluginServer::~PluginServer() {
  if (server_ == nullptr) return;
  service_.stop();
  server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server_->Wait();
  if (socket_present()) ::unlink(socket_.c_str());
  log::info(kLogTarget, "stopped serving", log::field("socket", socket_.string()));
}

bool PluginServer::socket_present() const {
  return file_identity(socket_) == identity_;
}

}  // namespace kiv::device_plugin
