#include "kiv/runtime/stop_signals.hpp"

#include <pthread.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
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

// Takes the first of `watcher`'s signals, then waits out the grace period and requests stop.
// It looks at its own stop every 20 ms, and waits out the grace period on it, so that the
// destructor's join is prompt.
template <typename Watcher>
void wait_for_signal(Watcher& watcher, const std::stop_token& own, std::chrono::seconds grace) {
  const timespec tick{0, 20'000'000};
  while (!own.stop_requested()) {
    const int taken = sigtimedwait(&watcher.watched, nullptr, &tick);
    if (taken <= 0) continue;
    watcher.signal.store(taken);
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, own, grace, [] { return false; });
    if (!own.stop_requested()) watcher.stop.request_stop();
    return;
  }
}

}  // namespace

std::expected<StopSignals, RuntimeError> StopSignals::watch() {
  auto watcher = std::make_unique<Watcher>();
  watcher->watched = watched_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &watcher->watched, &previous);
  // Started after the signals are blocked, so that it inherits the mask and takes them.
  try {
    watcher->thread = std::jthread(
        [state = watcher.get()](std::stop_token own) { wait_for_signal(*state, own, kGrace); });
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(driver::DriverError::io("start signal watcher", error.code()));
  }
  return StopSignals(std::move(watcher));
}

}  // namespace kiv::runtime
