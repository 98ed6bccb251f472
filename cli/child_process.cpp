#include "child_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "kiv/base/file_descriptor.hpp"

namespace kiv::cli {
namespace {

// Sent to kiv, these go on to the child.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The forwarded signals, and SIGCHLD.
sigset_t waited_signals() {
  sigset_t waited;
  sigemptyset(&waited);
  for (const int signal : kForwardedSignals) sigaddset(&waited, signal);
  sigaddset(&waited, SIGCHLD);
  return waited;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

[[noreturn]] void fail_to_run(const std::string& program, int error) {
  fail(fmt::format("cannot run {}: {}", program, std::strerror(error)));
}

// Starts the child; it is killed when kiv dies.
pid_t start_child(std::vector<std::string>& program, std::vector<std::string>& environment,
                  const sigset_t& original_mask) {
  std::vector<char*> arguments = pointers(program);
  std::vector<char*> variables = pointers(environment);
  // A failed exec sends its errno through the pipe; a successful one closes it.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail_to_run(program[0], errno);
  const base::FileDescriptor report(ends[0]);
  base::FileDescriptor reporter(ends[1]);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec. A kiv that died before the request took
    // effect shows as another parent: the child goes at once.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0) {
      if (getppid() != parent) _exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
      execvpe(arguments[0], arguments.data(), variables.data());
    }
    const int error = errno;
    static_cast<void>(write(reporter.get(), &error, sizeof error));
    _exit(127);
  }
  if (child < 0) fail_to_run(program[0], errno);
  reporter = base::FileDescriptor();
  int error = 0;
  ssize_t count = 0;
  do {
    count = read(report.get(), &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  if (count == sizeof error) {
    waitpid(child, nullptr, 0);
    fail_to_run(program[0], error);
  }
  return child;
}

}  // namespace

int ChildEnd::signal() const {
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int ChildEnd::exit_status() const {
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

sigset_t hold_forwarded_signals() {
  // kiv waits for its child, so the child's end must not be discarded.
  ::signal(SIGCHLD, SIG_DFL);
  const sigset_t waited = waited_signals();
  sigset_t original;
  pthread_sigmask(SIG_BLOCK, &waited, &original);
  return original;
}

ChildEnd run_child(std::vector<std::string> program, std::vector<std::string> environment,
                   const sigset_t& original_mask) {
  const sigset_t waited = waited_signals();
  const pid_t child = start_child(program, environment, original_mask);

  // A quit from the terminal reaches the child; kiv stays to report. Signals the terminal
  // sends reach the child directly (it is in kiv's process group), so only those sent by a
  // process are forwarded.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_quit {};
  sigaction(SIGQUIT, &ignore, &previous_quit);
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      fail(fmt::format("cannot wait for {}: {}", program[0], std::strerror(errno)));
    }
    siginfo_t info{};
    const int signal = sigwaitinfo(&waited, &info);
    if (signal > 0 && signal != SIGCHLD && info.si_code != SI_KERNEL) kill(child, signal);
  }
  sigaction(SIGQUIT, &previous_quit, nullptr);
  return ChildEnd{child, status};
}

}  // namespace kiv::cli
