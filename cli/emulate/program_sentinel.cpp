#include "emulate/program_sentinel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace kiv::cli {
namespace {

// The sentinel reads no more of a process's environment than this.
constexpr std::size_t kEnvironmentBytes = 1 << 20;
// Processes forked while the sentinel kills are found by the next round.
constexpr int kRounds = 20;

// Whether the NUL-separated environment of process `pid` holds `mark`.
bool carries(const std::string_view pid, const std::string& mark) {
  const std::string path = "/proc/" + std::string(pid) + "/environ";
  const base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  std::string environment;
  char piece[4096];
  ssize_t count = 0;
  while (environment.size() < kEnvironmentBytes &&
         (count = ::read(file.get(), piece, sizeof piece)) > 0) {
    environment.append(piece, static_cast<std::size_t>(count));
  }
  const std::string entry = mark + '\0';
  return environment.starts_with(entry) || environment.find('\0' + entry) != std::string::npos;
}

// Kills the processes that carry `mark`; how many it found.
int kill_marked(const std::string& mark) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return 0;
  int found = 0;
  while (const dirent* entry = ::readdir(processes)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size() || pid == ::getpid()) continue;
    if (carries(name, mark) && ::kill(pid, SIGKILL) == 0) ++found;
  }
  ::closedir(processes);
  return found;
}

// The sentinel's life: until kiv writes (it ended as it should) or is gone (end of the pipe).
[[noreturn]] void watch(int told, const std::string& mark) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal, SIG_IGN);
  ::close_range(0, static_cast<unsigned>(told) - 1, 0);
  ::close_range(static_cast<unsigned>(told) + 1, ~0U, 0);
  char byte = 0;
  ssize_t count = 0;
  do {
    count = ::read(told, &byte, 1);
  } while (count < 0 && errno == EINTR);
  if (count == 0) {
    for (int round = 0; round < kRounds && kill_marked(mark) != 0; ++round) {
    }
  }
  ::_exit(0);
}

}  // namespace

ProgramSentinel::ProgramSentinel(std::string mark) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  base::FileDescriptor listening(ends[0]);
  told_ = base::FileDescriptor(ends[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    told_ = base::FileDescriptor();
    watch(listening.get(), mark);
  }
  if (pid_ < 0) told_ = base::FileDescriptor();
}

ProgramSentinel::~ProgramSentinel() {
  if (pid_ <= 0) return;
  const char ended = 1;
  static_cast<void>(::write(told_.get(), &ended, 1));
  told_ = base::FileDescriptor();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kiv::cli
