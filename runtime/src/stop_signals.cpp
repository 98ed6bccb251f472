#include "kiv/runtime/stop_signals.hpp"

#include <pthread.h>

#include <unistd.h>

#include <ctime>
#include <optional>
#include <system_error>

namespace kiv::runtime {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals this process does not ignore.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      sigaddset(&set, signal);
    }
  }
  return set;
}

// Ends the program as `signal`'s default action does: this thread alone takes it.
[[noreturn]] void end_by_default_action(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the signal ends the program
}

// Takes the first of `watcher`'s signals, then requests stop once the grace period has passed; a
// second one ends the program. It looks at its own stop every 20 ms, so that the destructor's
// join is prompt.
template <typename Watcher>
void wait_for_signals(Watcher& watcher, const std::stop_token& own, std::chrono::seconds grace) {
  const timespec tick{0, 20'000'000};
  std::optional<std::chrono::steady_clock::time_point> first;
  while (!own.stop_requested()) {
    const int taken = sigtimedwait(&watcher.watched, nullptr, &tick);
    if (taken > 0) {
      if (first) end_by_default_action(taken);
      watcher.signal.store(taken);
      first = std::chrono::steady_clock::now();
    }
    if (first && std::chrono::steady_clock::now() - *first >= grace) watcher.stop.request_stop();
  }
}

}  // namespace

std::expected<StopSignals, RuntimeError> StopSignals::watch() {
  auto watcher = std::make_unique<Watcher>();
  watcher->watched = watched_signals();
  pthread_sigmask(SIG_BLOCK, &watcher->watched, &watcher->found);
  // Started after the signals are blocked, so that it inherits the mask and takes them.
  try {
    watcher->thread = std::jthread(
        [state = watcher.get()](std::stop_token own) { wait_for_signals(*state, own, kGrace); });
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_SETMASK, &watcher->found, nullptr);
    return std::unexpected(driver::DriverError::io("start signal watcher", error.code()));
  }
  return StopSignals(std::move(watcher));
}

StopSignals::~StopSignals() {
  if (!watcher_) return;
  watcher_->thread = std::jthread();  // asks it to stop and joins it
  pthread_sigmask(SIG_SETMASK, &watcher_->found, nullptr);
}

}  // namespace kiv::runtime
