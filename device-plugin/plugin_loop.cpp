#include "plugin_loop.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "file_identity.hpp"
#include "kiv/base/try.hpp"
#include "kiv/log/log.hpp"
#include "kubelet_registration.hpp"
#include "plugin_dir_watch.hpp"
#include "plugin_log.hpp"
#include "plugin_server.hpp"

namespace kiv::device_plugin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Retries of an unreachable kubelet start soon and slow down to this bound.
constexpr milliseconds kFirstRetry{100};
constexpr milliseconds kLastRetry{5000};
// How long a Register call may take.
constexpr milliseconds kRegisterTimeout{5000};
// How often the sockets are looked at when no change in the folder was seen.
constexpr milliseconds kLookInterval{1000};

std::expected<void, std::string> check_plugin_dir(const std::filesystem::path& dir) {
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
    return std::unexpected(fmt::format(
        "{} is not a folder: is the kubelet's device-plugin folder mounted there? --plugin-dir "
        "names another",
        dir.string()));
  }
  return {};
}

std::expected<void, RegistrationError> attempt_registration(const Registration& registration,
                                                            bool kubelet_present) {
  if (!kubelet_present) {
    return std::unexpected(RegistrationError{
        false, fmt::format("{} does not exist", registration.kubelet_socket.string())});
  }
  return register_with_kubelet(registration, kRegisterTimeout);
}

// The plugin's registration as it stands: the kubelet.sock it registered with, or when it last
// tried and when it tries next.
struct RegistrationState {
  std::optional<FileIdentity> registered_with;
  std::optional<FileIdentity> last_tried;
  milliseconds delay = kFirstRetry;
  Clock::time_point next_attempt = Clock::now();
  int attempts = 0;

  // Registers at once, as a new server or a new kubelet asks.
  void renew() { *this = {}; }
};

}  // namespace

std::expected<void, std::string> run_plugin(const PluginOptions& options,
                                            const HealthMonitor& monitor, int stop_fd) {
  KIV_TRY(check_plugin_dir(options.plugin_dir));
  const std::string endpoint = socket_name(options.resource_name);
  const std::filesystem::path socket = options.plugin_dir / endpoint;
  const Registration registration{options.plugin_dir / kKubeletSocket, endpoint,
                                  options.resource_name};
  PluginDirWatch watch(options.plugin_dir, stop_fd);
  std::unique_ptr<PluginServer> server;
  RegistrationState state;
  for (;;) {
    if (server != nullptr && !server->socket_present()) {
      log::info(kLogTarget, "plugin socket removed, serving again",
                log::field("socket", socket.string()));
      server.reset();
    }
    if (server == nullptr) {
      server = KIV_TRY(PluginServer::start(socket, monitor));
      state.renew();
    }
    const std::optional<FileIdentity> kubelet = file_identity(registration.kubelet_socket);
    const bool kubelet_made = watch.take_made(kKubeletSocket);
    if (state.registered_with && (kubelet != state.registered_with || kubelet_made)) {
      log::info(kLogTarget, "kubelet.sock changed, registering again",
                log::field("kubelet_socket", registration.kubelet_socket.string()));
      state.renew();
    }
    // A kubelet.sock made since the last attempt is tried at once.
    if (!state.registered_with && kubelet && (kubelet != state.last_tried || kubelet_made)) {
      state.next_attempt = Clock::now();
    }
    if (!state.registered_with && Clock::now() >= state.next_attempt) {
      state.last_tried = kubelet;
      ++state.attempts;
      const auto registered = attempt_registration(registration, kubelet.has_value());
      if (registered) {
        state.registered_with = kubelet;
        log::info(kLogTarget, "registered with the kubelet",
                  log::field("resource_name", options.resource_name),
                  log::field("endpoint", endpoint), log::field("attempts", state.attempts));
      } else if (registered.error().refused) {
        return std::unexpected(fmt::format("the kubelet refused the registration of {}: {}",
                                           options.resource_name, registered.error().text));
      } else {
        log::warn(kLogTarget, "kubelet not reachable, retrying",
                  log::field("kubelet_socket", registration.kubelet_socket.string()),
                  log::field("error", registered.error().text),
                  log::field("retry_in_ms", state.delay.count()));
        state.next_attempt = Clock::now() + state.delay;
        state.delay = std::min(state.delay * 2, kLastRetry);
      }
    }
    milliseconds timeout = kLookInterval;
    if (!state.registered_with) {
      const auto until_attempt = std::chrono::ceil<milliseconds>(state.next_attempt - Clock::now());
      timeout = std::clamp(until_attempt, milliseconds{0}, kLookInterval);
    }
    if (watch.wait(timeout) == PluginDirWatch::Wake::stop) {
      log::info(kLogTarget, "stopping");
      return {};
    }
  }
}

}  // namespace kiv::device_plugin
