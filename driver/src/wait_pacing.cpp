#include "wait_pacing.hpp"

#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <thread>

namespace kiv::driver {
namespace {

// The lowest slack the kernel takes; 0 would mean "back to the thread's default".
constexpr unsigned long kLowestTimerSlack = 1;

void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace

TimerSlackScope::TimerSlackScope() {
  const int previous = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (previous <= 0) return;
  if (::prctl(PR_SET_TIMERSLACK, kLowestTimerSlack, 0, 0, 0) != 0) return;
  previous_ = static_cast<unsigned long>(previous);
}

TimerSlackScope::~TimerSlackScope() {
  if (previous_) ::prctl(PR_SET_TIMERSLACK, *previous_, 0, 0, 0);
}

WaitPacing::WaitPacing(WaitPolicy policy) : policy_(policy) {}

void WaitPacing::pause() {
  switch (policy_) {
    case WaitPolicy::poll:
      if (!slack_) slack_.emplace();
      std::this_thread::sleep_for(kPollInterval);
      return;
    case WaitPolicy::spin:
      pause_processor();
      return;
    case WaitPolicy::yield:
      ::sched_yield();
      return;
  }
}

}  // namespace kiv::driver
