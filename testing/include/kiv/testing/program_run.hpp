// Runs a program the way a user runs it and collects its output and exit status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::testing {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it could not run or did not exit normally
  std::string out;
  std::string err;
};

// Runs `args` (the program's path first) with this process's environment. Its stdout and
// stderr go to files in `dir`; with `stderr_on_terminal`, stderr goes to a pseudo-terminal
// instead, whose output is collected until the program closes it.
ProgramRun run_program(std::vector<std::string> args, const std::filesystem::path& dir,
                       bool stderr_on_terminal = false);

}  // namespace kiv::testing
