#include "stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>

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
}

bool StopSignals::requested() {
  if (signal_ == 0) {
    const sigset_t set = stop_set();
    const timespec now{};
    const int taken = sigtimedwait(&set, nullptr, &now);
    if (taken > 0) signal_ = taken;
  }
  return signal_ != 0;
}

void StopSignals::end_if_requested() {
  if (!requested()) return;
  std::fputs(signal_ == SIGINT ? "kiv: stopped by SIGINT\n" : "kiv: stopped by SIGTERM\n", stderr);
  throw Exit{128 + signal_};
}

}  // namespace kiv::cli
