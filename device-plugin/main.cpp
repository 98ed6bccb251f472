// kiv-device-plugin: advertises this node's KIV devices and their health to the kubelet and
// hands them to the containers it gives them to. Runs until SIGTERM or SIGINT, which end it
// with status 0 once it has stopped serving and removed its socket.
#include <grpc/support/log.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "health_monitor.hpp"
#include "host_device_source.hpp"
#include "kiv/base/file_descriptor.hpp"
#include "kiv/log/log.hpp"
#include "plugin_log.hpp"
#include "plugin_loop.hpp"
#include "plugin_options.hpp"

namespace kiv::device_plugin {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::int64_t kShortestInterval = 10;
constexpr std::int64_t kLongestInterval = 3'600'000;

// gRPC's own reports go to the plugin's log, so that a JSON log stays JSON.
void log_grpc_report(gpr_log_func_args* report) {
  const log::Level level =
      report->severity == GPR_LOG_SEVERITY_ERROR ? log::Level::warn : log::Level::debug;
  log::event(level, kLogTarget, "gRPC report", log::field("text", report->message),
             log::field("file", report->file), log::field("line", report->line));
}

// SIGTERM and SIGINT, blocked on every thread (those made later inherit the mask) and read from
// the descriptor instead.
base::FileDescriptor stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return base::FileDescriptor();
  return base::FileDescriptor(::signalfd(-1, &signals, SFD_CLOEXEC));
}

int run(const PluginOptions& options, const LogOptions& log_options) {
  const base::FileDescriptor stop = stop_signals();
  if (!stop.valid()) {
    report_error(log_options,
                 fmt::format("cannot take SIGTERM and SIGINT: {}", std::strerror(errno)));
    return kExitFailure;
  }
  ::signal(SIGPIPE, SIG_IGN);
  gpr_set_log_function(log_grpc_report);
  HostDeviceSource source;
  const auto monitor = HealthMonitor::start(source, options.health_interval);
  if (!monitor) {
    report_error(log_options, monitor.error());
    return kExitFailure;
  }
  if (const auto ran = run_plugin(options, **monitor, stop.get()); !ran) {
    report_error(log_options, ran.error());
    return kExitFailure;
  }
  return 0;
}

}  // namespace
}  // namespace kiv::device_plugin

int main(int argc, char** argv) {
  using namespace kiv::device_plugin;
  CLI::App app(
      "Kubernetes device plugin: advertises this node's KIV devices and their health to the "
      "kubelet, and gives them to the containers that ask for them",
      "kiv-device-plugin");
  PluginOptions options;
  LogOptions log_options;
  std::int64_t interval = options.health_interval.count();
  app.add_option("--plugin-dir", options.plugin_dir,
                 "The kubelet's device-plugin folder, where kubelet.sock is")
      ->capture_default_str()
      ->type_name("PATH");
  app.add_option("--resource-name", options.resource_name,
                 "Extended resource the devices are scheduled as")
      ->capture_default_str()
      ->type_name("DOMAIN/NAME")
      ->check(CLI::Validator(
          [](const std::string& name) {
            const auto checked = check_resource_name(name);
            return checked ? std::string() : checked.error();
          },
          ""));
  app.add_option("--health-interval", interval, "How often every device's health is checked")
      ->capture_default_str()
      ->type_name("MILLISECONDS")
      ->check(CLI::Range(kShortestInterval, kLongestInterval).description(""));
  app.add_flag("-v,--verbose", log_options.verbosity,
               "Show info events; -vv debug events, -vvv trace events");
  app.add_option("--log-format", log_options.format, "Log line format")
      ->check(CLI::IsMember({"text", "json"}).description(""))
      ->type_name("{text,json}");
  app.footer(
      "Devices: the host's KIV devices that KIV_VISIBLE_DEVICES lets it see, all when unset.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    report_error(log_options, e.what(), "Run with --help for more information.");
    return kExitUsage;
  }
  options.health_interval = std::chrono::milliseconds(interval);
  LogSession logging(log_options);
  try {
    return run(options, log_options);
  } catch (const std::exception& error) {
    report_error(log_options, error.what());
    return kExitFailure;
  }
}
