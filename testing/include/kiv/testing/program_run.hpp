// Runs a program the way a user runs it and collects its output and exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it could not run or did not exit normally
  std::string out;
  std::string err;
};

// A signal sent to the program once its stderr (a file) holds `after`.
struct SignalAfter {
  int signal = 0;
  std::string after;
};

struct ProgramOptions {
  // stderr, or stdout, goes to a pseudo-terminal instead of a file (not both); what the
  // program wrote there is collected until it closes its side.
  bool stderr_on_terminal = false;
  bool stdout_on_terminal = false;
  // The program reads this file as its stdin; otherwise it reads nothing (/dev/null).
  std::optional<std::filesystem::path> stdin_file;
  // Changes to this process's environment: NAME=VALUE sets a variable, NAME removes it.
  std::vector<std::string> environment;
  std::optional<SignalAfter> signal;
};

// Runs `args` (the program's path first). Its stdout and stderr go to files in `dir` unless
// `options` puts one on a terminal.
ProgramRun run_program(std::vector<std::string> args, const std::filesystem::path& dir,
                       const ProgramOptions& options);
// The same with this process's environment; with `stderr_on_terminal`, stderr goes to a
// pseudo-terminal.
ProgramRun run_program(std::vector<std::string> args, const std::filesystem::path& dir,
                       bool stderr_on_terminal = false);

// Runs `command` with /bin/sh, its stderr merged into its stdout, which is collected in `out`.
ProgramRun run_shell(const std::string& command);

}  // namespace kiv::testing
