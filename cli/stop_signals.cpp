#include "stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "commands.hpp"

namespace kiv::cli {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Started after the signals are blocked, so that it inherits the mask and takes them; it
  // looks at its own stop every 20 ms, and waits out the grace period on it, so that the
  // destructor's join is prompt.
  watcher_ = std::jthread([this](std::stop_token own) {
    const sigset_t signals = stop_set();
    const timespec tick{0, 20'000'000};
    while (!own.stop_requested()) {
      const int taken = sigtimedwait(&signals, nullptr, &tick);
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
  std::fputs(signal == SIGINT ? "kiv: stopped by SIGINT\n" : "kiv: stopped by SIGTERM\n", stderr);
  throw Exit{128 + signal};
}

void StopSignals::fail(const std::string& text) const {
  end_if_requested();
  cli::fail(text);
}

}  // namespace kiv::cli
