// StopSignals in a child process of its own (a death test), so that the signals it sends itself
// reach only threads that block them.
#include "kiv/runtime/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <stop_token>

namespace kiv::runtime {
namespace {

// Watches, sends the process `sent` in order, and gives 0 when the token's stop arrives with
// `expected` recorded as the signal, or 1 otherwise. The watcher is joined before it returns.
int watch_and_send_status(std::initializer_list<int> sent, int expected) {
  auto signals = StopSignals::watch();
  if (!signals) return 2;
  std::promise<void> stopped;
  const std::stop_callback on_stop(signals->token(), [&] { stopped.set_value(); });
  for (const int signal : sent) kill(getpid(), signal);
  if (stopped.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return 3;
  }
  return signals->requested() && signals->signal() == expected ? 0 : 1;
}

// The same in a death test's child, which ends with that status.
[[noreturn]] void watch_and_send(std::initializer_list<int> sent, int expected) {
  _exit(watch_and_send_status(sent, expected));
}

TEST(StopSignalsTest, ASignalRequestsStopOnTheToken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(watch_and_send({signal}, signal), testing::ExitedWithCode(0), "")
        << sigabbrev_np(signal);
  }
}

TEST(StopSignalsTest, AnIgnoredSignalStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        watch_and_send({SIGHUP, SIGTERM}, SIGTERM);
      },
      testing::ExitedWithCode(0), "");
}

// A second stop signal ends the program by its default action, whatever the program is doing.
TEST(StopSignalsTest, ASecondSignalEndsTheProgramByItsDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int first;
    int second;
  } cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGHUP, SIGINT}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          auto signals = StopSignals::watch();
          kill(getpid(), c.first);
          while (!signals->requested()) usleep(1000);
          kill(getpid(), c.second);
          // Stuck elsewhere than in a device wait, longer than the test allows.
          sleep(60);
          _exit(0);
        },
        testing::KilledBySignal(c.second), "")
        << sigabbrev_np(c.first) << " " << sigabbrev_np(c.second);
  }
}

TEST(StopSignalsTest, TheMaskIsGivenBackAsFound) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    auto signals = StopSignals::watch();
    ASSERT_TRUE(signals) << signals.error().display();
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << sigabbrev_np(signal);
  }
}

TEST(StopSignalsTest, NoSignalNoStop) {
  auto signals = StopSignals::watch();
  ASSERT_TRUE(signals) << signals.error().display();
  EXPECT_FALSE(signals->requested());
  EXPECT_EQ(signals->signal(), 0);
  EXPECT_FALSE(signals->token().stop_requested());
  // Moving keeps the watcher.
  const StopSignals moved = std::move(*signals);
  EXPECT_FALSE(moved.token().stop_requested());
}

}  // namespace
}  // namespace kiv::runtime
