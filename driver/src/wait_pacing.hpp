// The pause between two register reads of one polling wait, under its WaitPolicy.
#pragma once

#include <chrono>
#include <optional>

#include "kiv/driver/wait_policy.hpp"

namespace kiv::driver {

// Under WaitPolicy::poll a wait reads its register this often; the other policies read it
// continuously.
inline constexpr std::chrono::microseconds kPollInterval{100};

// Lowers the calling thread's timer slack to 1 ns while it lives and restores the previous
// slack on destruction, so a short sleep returns when it is due instead of up to the default
// 50 us later. A thread whose slack cannot be read or set keeps it.
class TimerSlackScope {
 public:
  TimerSlackScope();
  ~TimerSlackScope();
  TimerSlackScope(const TimerSlackScope&) = delete;
  TimerSlackScope& operator=(const TimerSlackScope&) = delete;

 private:
  std::optional<unsigned long> previous_;  // set while the slack is lowered
};

// Lives for one wait on the waiting thread: `pause` between two reads sleeps the poll interval
// (with the timer slack lowered from the first sleep to the end of the wait), spins once with the
// pause hint, or yields the processor. A wait whose first read matches makes no system call.
class WaitPacing {
 public:
  explicit WaitPacing(WaitPolicy policy);
  void pause();

 private:
  WaitPolicy policy_;
  std::optional<TimerSlackScope> slack_;  // from a poll wait's first sleep on
};

}  // namespace kiv::driver
