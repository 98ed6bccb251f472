#include "stop_signals.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "command_failure.hpp"

namespace kiv::cli {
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

}  // namespace

StopSignals::StopSignals() : watched_(watched_signals()) {
  pthread_sigmask(SIG_BLOCK, &watched_, nullptr);
  // Started after the signals are blocked, so that it inherits the mask and takes them; it
  // looks at its own stop every 20 ms, and waits out the grace period on it, so that the
  // destructor's join is prompt.
  watcher_ = std::jthread([this](std::stop_token own) {
    const timespec tick{0, 20'000'000};
    while (!own.stop_requested()) {
      const int taken = sigtimedwait(&watched_, nullptr, &tick);
      if (taken <= 0) continue;
      signal_.store(taken);
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any().wait_for(lock, own, kGrace, [] { return false; });
      if (!own.stop_requested()) stop_.request_stop();
      return;
    }
  });
}

void StopSignals::end_if_requested() const {
  const int signal = signal_.load();
  if (signal == 0) return;
  std::fputs(fmt::format("kiv: stopped by SIG{}\n", sigabbrev_np(signal)).c_str(), stderr);
  throw Exit{128 + signal};
}

}  // namespace kiv::cli
