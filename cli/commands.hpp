// The kiv program's command groups. Each group adds its subcommands to the program; a
// subcommand fails as command_failure.hpp says.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "kiv/log/log.hpp"

namespace kiv::cli {

// -v / -vv, -q and --log-format, which every command takes (add_global_options). Warnings show
// without -v, and not with -q.
struct LogOptions {
  int verbosity = 0;
  bool quiet = false;
  std::string format = "text";
  // When the program started: -vv text lines show the time since then.
  std::chrono::steady_clock::time_point started;
};
// Installs the sink the options ask for, for as long as it lives.
class LogSession {
 public:
  explicit LogSession(const LogOptions& options);
  ~LogSession();
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;

 private:
  std::unique_ptr<log::Sink> sink_;
  std::unique_ptr<log::Sink> filter_;  // at -v: the per-call events left out
};

void add_package_commands(CLI::App& app);     // kiv package show|validate|tile-image|build
void add_config_commands(CLI::App& app);      // kiv config show
void add_device_commands(CLI::App& app);      // kiv device init|status
void add_devices_command(CLI::App& app);      // kiv devices
void add_bootloader_commands(CLI::App& app);  // kiv bootloader inspect
void add_load_command(CLI::App& app);         // kiv load
void add_emulate_command(CLI::App& app);      // kiv emulate
void add_run_command(CLI::App& app);          // kiv run
void add_version_command(CLI::App& app);      // kiv --version, kiv version
void add_doctor_command(CLI::App& app);       // kiv doctor
void add_trace_commands(CLI::App& app);       // kiv trace show|diff

}  // namespace kiv::cli
