#include "emulate/child_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "kiv/base/file_descriptor.hpp"

namespace kiv::cli {
namespace {

// Sent to kiv, these go on to the child.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGINT};

// A process that signals kiv and then kiv's process group (as timeout does) asks once: the same
// signal from the same sender within this time goes on once.
constexpr std::chrono::milliseconds kRepeatWindow{100};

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

// kiv's controlling terminal, when it has one. The child runs in a process group of its own, so
// that a signal sent to kiv's group reaches it once, through kiv; while kiv is in the foreground
// that group has the terminal, so that what is typed, and the signals the terminal sends, reach
// the child and not kiv.
class Terminal {
 public:
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}

  explicit operator bool() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

  // Whether kiv's process group has the terminal.
  bool kiv_in_foreground() const { return *this && ::tcgetpgrp(fd_.get()) == ::getpgrp(); }

  // Gives the terminal to `group` when `from` has it; a background group may ask only with
  // SIGTTOU blocked.
  void hand(pid_t from, pid_t group) const {
    if (!*this || ::tcgetpgrp(fd_.get()) != from) return;
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    ::tcsetpgrp(fd_.get(), group);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

 private:
  base::FileDescriptor fd_;
};

// Starts the child in a process group of its own, with the terminal when `foreground`; it is
// killed when kiv dies.
pid_t start_child(std::vector<std::string>& program, std::vector<std::string>& environment,
                  const sigset_t& original_mask, const Terminal& terminal, bool foreground) {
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
      setpgid(0, 0);
      if (foreground) {
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &ttou, nullptr);
        tcsetpgrp(terminal.fd(), getpid());
      }
      ::signal(SIGPIPE, SIG_DFL);
      pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
      execvpe(arguments[0], arguments.data(), variables.data());
    }
    const int error = errno;
    static_cast<void>(write(reporter.get(), &error, sizeof error));
    _exit(127);
  }
  if (child < 0) fail_to_run(program[0], errno);
  // Both sides set the group, so that it is there whichever runs first.
  setpgid(child, child);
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

// The child stopped (Ctrl-Z, or a read from the terminal in the background): kiv takes the
// terminal back and stops the same way, so that the shell sees its job stopped. Once continued
// (fg or bg), the child is continued, given the terminal again when kiv is in the foreground.
void stop_with(pid_t child, int signal, const Terminal& terminal) {
  terminal.hand(child, ::getpgrp());
  ::kill(::getpid(), signal);
  if (terminal.kiv_in_foreground()) terminal.hand(::getpgrp(), child);
  ::kill(-child, SIGCONT);
}

// Whether a signal kiv received is the repeat of the one before (see kRepeatWindow).
class RepeatFilter {
 public:
  bool repeat(const siginfo_t& info) {
    const auto now = std::chrono::steady_clock::now();
    const bool same =
        info.si_signo == signal_ && info.si_pid == sender_ && now - at_ < kRepeatWindow;
    signal_ = info.si_signo;
    sender_ = info.si_pid;
    at_ = now;
    return same;
  }

 private:
  int signal_ = 0;
  pid_t sender_ = 0;
  std::chrono::steady_clock::time_point at_;
};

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
  const Terminal terminal;
  const pid_t child =
      start_child(program, environment, original_mask, terminal, terminal.kiv_in_foreground());
  // Without a terminal there is no job control: a child stopped by someone is left to them.
  const int wait_options = terminal ? WNOHANG | WUNTRACED : WNOHANG;
  RepeatFilter repeats;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(child, &status, wait_options);
    if (ended == child && WIFSTOPPED(status)) {
      stop_with(child, WSTOPSIG(status), terminal);
      continue;
    }
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      fail(fmt::format("cannot wait for {}: {}", program[0], std::strerror(errno)));
    }
    siginfo_t info{};
    const int signal = sigwaitinfo(&waited, &info);
    if (signal > 0 && signal != SIGCHLD && !repeats.repeat(info)) kill(-child, signal);
  }
  terminal.hand(child, ::getpgrp());
  return ChildEnd{child, status};
}

}  // namespace kiv::cli
