/*
 * Starts a child process with chosen stdin, outputs, environment and signal defaults, then gathers
 * what it wrote and how it ended. Everything the child needs is prepared in the parent as spawn
 * actions and attributes. After the spawn the order matters: a terminal is drained first, then the
 * child is waited for, and only then are the output files read. Shell commands take a shorter
 * route through a pipe.
 */
#include "kiv/testing/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kiv::testing {
namespace {

// A file that can't be opened yields an empty string, not an error, so a missing output file reads
// as no output.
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
  // The terminal side can be opened by name only after it has been granted and unlocked, so this
  // must succeed before the name is used.
  bool open() const {
    return controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0;
  }
};

// This process's environment with `changes` made: NAME=VALUE set, NAME removed.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  // Takes the text before the first '=', or the whole text if there is none. "A=1=2" and "A" both
  // name A, and whole names are compared, so a change to PATH leaves PATHS alone.
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool replaced = false;
    for (const std::string& change : changes) {
      replaced = replaced || name_of(change) == name_of(text);
    }
    if (!replaced) result.push_back(text);
  }
  for (const std::string& change : changes) {
    // A change without '=' is a removal: the loop above has already left the variable out, and
    // nothing is added back.
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

// The result points into the strings themselves and ends with the null pointer that argument and
// environment arrays need. The vector must outlive the result and stay unmodified while it is in
// use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Waits for `pid`, sending `signal` once the file `err` holds its text.
int wait_signalling(pid_t pid, const std::filesystem::path& err, const SignalAfter& signal) {
  int status = 0;
  bool sent = false;
  // With WNOHANG a result of 0 means the child is still running, so the loop polls about every 2
  // ms until it ends.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    // The file is reread in full on each poll until the text appears, then the signal goes out
    // just once. An empty text matches on the first poll.
    if (!sent && slurp(err).find(signal.after) != std::string::npos) {
      kill(pid, signal.signal);
      sent = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

}  // namespace

ProgramRun run_program(std::vector<std::string> args, const std::filesystem::path& dir,
                       const ProgramOptions& options) {
  ProgramRun run;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> environment = environment_with(options.environment);
  std::vector<char*> envp = pointers(environment);
  const std::string out = (dir / "stdout").string();
  const std::string err = (dir / "stderr").string();
  const std::string in = options.stdin_file ? options.stdin_file->string() : "/dev/null";
  const bool on_terminal = options.stderr_on_terminal || options.stdout_on_terminal;

  // Declared at function level so the controlling side stays open until the run is over; closing
  // it earlier would hang up the child's terminal.
  Terminal terminal;
  std::string terminal_name;
  if (on_terminal) {
    if (!terminal.open()) {
      run.err = "cannot open a pseudo-terminal";
      return run;
    }
    terminal_name = ptsname(terminal.controller);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  const auto add_output = [&](int fd, const std::string& file, bool to_terminal) {
    if (to_terminal) {
      // The child opens the terminal side itself and this process never does, so once the child
      // and its descendants have closed it, the read loop below can end. O_NOCTTY keeps it from
      // becoming a controlling terminal.
      posix_spawn_file_actions_addopen(&actions, fd, terminal_name.c_str(), O_RDWR | O_NOCTTY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
  };
  add_output(1, out, options.stdout_on_terminal);
  add_output(2, err, options.stderr_on_terminal);
  // Whatever the tests run under, the program starts with the signals it may be sent at their
  // default actions.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so a test runner started with SIGHUP ignored
  // would otherwise pass that on to the program.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The set of default signals has no effect unless this flag is given.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // Takes argv[0] as a path, with no PATH search, and returns an error number instead of setting
  // errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.err = "cannot start " + args[0];
    return run;
  }

  std::string shown;
  if (on_terminal) {
    // Drain the terminal until the program has closed its side.
    char chunk[4096];
    // Reading comes before waiting because a program that fills the terminal's buffer blocks until
    // someone reads, and waiting first could then last forever.
    for (;;) {
      const ssize_t count = read(terminal.controller, chunk, sizeof chunk);
      // Linux reports the closed terminal side as a read error (EIO), not as end of file, so a
      // negative count is a normal end here.
      if (count <= 0) break;
      shown.append(chunk, static_cast<std::size_t>(count));
    }
  }
  int status = 0;
  // Watching for the text needs the stderr file, so with stderr on a terminal this is a plain wait
  // and no signal is sent.
  if (options.signal && !options.stderr_on_terminal) {
    status = wait_signalling(pid, err, *options.signal);
  } else {
    waitpid(pid, &status, 0);
  }
  // An exit with code 3 gives 3; a child killed by a signal has no exit code and gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = options.stdout_on_terminal ? shown : slurp(out);
  run.err = options.stderr_on_terminal ? shown : slurp(err);
  return run;
}

ProgramRun run_program(std::vector<std::string> args, const std::filesystem::path& dir,
                       bool stderr_on_terminal) {
  ProgramOptions options;
  options.stderr_on_terminal = stderr_on_terminal;
  return run_program(std::move(args), dir, options);
}

ProgramRun run_shell(const std::string& command) {
  ProgramRun run;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // The status is still -1 here, which marks a command that could not be run.
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, count);
  // Closing the pipe waits for the shell and returns its status in waitpid's form, so it needs the
  // same decoding as above.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace kiv::testing
