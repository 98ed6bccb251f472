#include "kiv/testing/program_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace kiv::testing {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The controlling side of a new pseudo-terminal, closed when it goes out of scope.
struct Terminal {
  int controller = posix_openpt(O_RDWR | O_NOCTTY);
  ~Terminal() {
    if (controller >= 0) close(controller);
  }
  bool open() const {
    return controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0;
  }
};

}  // namespace

ProgramRun run_program(std::vector<std::string> args, const std::filesystem::path& dir,
                       bool stderr_on_terminal) {
  ProgramRun run;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out = (dir / "stdout").string();
  const std::string err = (dir / "stderr").string();

  Terminal terminal;
  std::string terminal_name;
  if (stderr_on_terminal) {
    if (!terminal.open()) {
      run.err = "cannot open a pseudo-terminal";
      return run;
    }
    terminal_name = ptsname(terminal.controller);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (stderr_on_terminal) {
    posix_spawn_file_actions_addopen(&actions, 2, terminal_name.c_str(), O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.err = "cannot start " + args[0];
    return run;
  }

  if (stderr_on_terminal) {
    // Drain the terminal until the program has closed its side.
    char chunk[4096];
    for (;;) {
      const ssize_t count = read(terminal.controller, chunk, sizeof chunk);
      if (count <= 0) break;
      run.err.append(chunk, static_cast<std::size_t>(count));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out);
  if (!stderr_on_terminal) run.err = slurp(err);
  return run;
}

}  // namespace kiv::testing
