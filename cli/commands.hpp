// The kiv program's command groups. Each group adds its subcommands to the program; a
// subcommand reports failure by printing the error's display text on stderr and throwing
// Exit with the exit status. Anything else thrown below a command ends as "kiv: <what>" with
// status 1.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "kiv/log/log.hpp"

namespace kiv::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Ends the program with `status` once the running subcommand returns control to main.
struct Exit {
  int status;
};

// Prints "kiv: <text>" on stderr and ends the program with status 1.
[[noreturn]] void fail(const std::string& text);
// Prints "kiv: <text>" on stderr and ends the program with the usage status, 2.
[[noreturn]] void usage_error(const std::string& text);

// Writes `text` to standard output; output that is lost ends the program like fail():
// "kiv: cannot write to standard output: <error>". main() checks the final flush too.
void print(std::string_view text);

// -v / -vv and --log-format, for commands that drive a device. Warnings show without -v.
struct LogOptions {
  int verbosity = 0;
  std::string format = "text";
  // When the program started: -vv text lines show the time since then.
  std::chrono::steady_clock::time_point started;
};
void add_log_options(CLI::App& command, LogOptions& options);
// Installs the sink the options ask for, for as long as it lives.
class LogSession {
 public:
  explicit LogSession(const LogOptions& options);
  ~LogSession();
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;

 private:
  std::unique_ptr<log::Sink> sink_;
};

void add_package_commands(CLI::App& app);     // kiv package show|validate|tile-image|build
void add_config_commands(CLI::App& app);      // kiv config show
void add_device_commands(CLI::App& app);      // kiv device init
void add_bootloader_commands(CLI::App& app);  // kiv bootloader inspect
void add_load_command(CLI::App& app);         // kiv load
void add_emulate_command(CLI::App& app);      // kiv emulate
void add_run_command(CLI::App& app);          // kiv run
void add_version_command(CLI::App& app);      // kiv --version, kiv version

}  // namespace kiv::cli
