/*
 * Exercises writing 16-bit marks to the registers at 0x302C and 0x3030, waiting for them, and
 * waiting for the busy bit of the autoloader to clear. A test prepares registers directly on the
 * emulated device, at once or after a delay, then calls the opened device and compares the
 * outcome, "ok" or the debug text of the error, with the expected one. The stop token and the wait
 * policy belong to the device and outlast a wait, so a later wait that needs others must set them
 * first. Waits that another thread stops get a long deadline, which tells a cancellation from a
 * timeout.
 */
#include "sync_marks.hpp"

#include <sys/prctl.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "emulated_device_fixture.hpp"
#include "kiv/log/capturing_sink.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

using namespace std::chrono_literals;
using registers::kAutoloaderControl;
using registers::kAutoloaderZone;
using registers::kHostSyncRegister;
using registers::kMarkRegister;
using testing::invalid;
using testing::OpenDeviceTest;
using testing::outcome;

std::string timeout(std::string_view message) {
  return DriverError::timeout(std::string(message)).debug();
}

std::string cancelled(std::string_view message) {
  return DriverError::cancelled(std::string(message)).debug();
}

using SyncMarkTest = OpenDeviceTest;

TEST_F(SyncMarkTest, WriteSyncMarkChecksTheMarkBeforeTheRegister) {
  // The second case has a bad mark and a bad register and reports the mark, which pins the order
  // of the two checks. 0xFFFF is the largest mark accepted and 0x10000 the first one refused.
  const struct {
    std::uint32_t hsp_register;
    std::uint32_t mark;
    std::string expected;
  } cases[] = {
      {kMarkRegister, 0x10000, invalid("HSP mark out of range")},
      {0x3034, 0x10000, invalid("HSP mark out of range")},
      {0x3034, 1, invalid("0x3034 is not an HSP synchronization control register")},
      {kMarkRegister, 0xFFFF, "ok"},
      {kHostSyncRegister, 0, "ok"},
  };
  for (const auto& c : cases) {
    // Refilled before each case, so that a refused write shows as an untouched 0xDEAD0000 and
    // nothing carries over from the case before.
    emulated_.write_register(kMarkRegister, 0xDEAD0000);
    emulated_.write_register(kHostSyncRegister, 0xDEAD0000);
    emulated_.write_register(0x3034, 0xDEAD0000);
    EXPECT_EQ(outcome(device().write_sync_mark(c.hsp_register, c.mark)), c.expected)
        << fmt::format("0x{:x} <- 0x{:x}", c.hsp_register, c.mark);
    // The whole register is written, so its upper half reads 0 afterwards.
    const std::uint32_t expected_value = c.expected == "ok" ? c.mark : 0xDEAD0000;
    EXPECT_EQ(emulated_.read_register(c.hsp_register), expected_value);
  }
}

TEST_F(SyncMarkTest, SetMarkWritesTheMarkRegister) {
  emulated_.write_register(kMarkRegister, 0xFFFF0000);
  ASSERT_EQ(outcome(device().set_mark(5)), "ok");
  EXPECT_EQ(emulated_.read_register(kMarkRegister), 5u);
  // The test has not written this register, so a 5 here would mean that set_mark wrote to the
  // wrong one or to both.
  EXPECT_EQ(emulated_.read_register(kHostSyncRegister), 0u);
  EXPECT_EQ(outcome(device().set_mark(0x10000)), invalid("HSP mark out of range"));
}

TEST_F(SyncMarkTest, WaitMarkMatchesTheLowHalfAndLogs) {
  log::CapturingSink sink;
  // Just the low 16 bits count: 0x12340005 matches 5, and the log reports 5 as the observed mark.
  emulated_.write_register(kHostSyncRegister, 0x12340005);
  ASSERT_EQ(outcome(device().wait_mark(kHostSyncRegister, 5, kMarkTimeout)), "ok");

  const auto waiting = sink.find("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].level, log::Level::trace);
  EXPECT_EQ(waiting[0].target, "kiv_driver");
  EXPECT_EQ(waiting[0].field("register"), "0x3030");
  EXPECT_EQ(waiting[0].field("expected"), "5");
  EXPECT_EQ(waiting[0].field("timeout_ms"), "10000");
  const auto observed = sink.find("observed HSP mark");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].level, log::Level::trace);
  EXPECT_EQ(observed[0].target, "kiv_driver");
  EXPECT_EQ(observed[0].field("register"), "0x3030");
  EXPECT_EQ(observed[0].field("observed"), "5");
}

TEST_F(SyncMarkTest, WaitMarkSeesAMarkTheDeviceWritesLater) {
  // The wait starts on a 1, which does not match, so it succeeds only if it reads again after the
  // write at 2 ms.
  emulated_.write_register(kMarkRegister, 1);
  emulated_.write_register_after(kMarkRegister, 0, 2ms);
  EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 0, kMarkTimeout)), "ok");
}

TEST_F(SyncMarkTest, ZeroTimeoutReadsOnce) {
  emulated_.write_register(kHostSyncRegister, 4);
  // A timeout of zero still allows one read, so a mark that is already there matches and a miss
  // can report the value it saw.
  EXPECT_EQ(outcome(device().wait_mark(kHostSyncRegister, 4, 0ms)), "ok");
  EXPECT_EQ(outcome(device().wait_mark(kHostSyncRegister, 5, 0ms)),
            timeout("HSP register 0x3030: expected 5, observed 4"));
}

TEST_F(SyncMarkTest, TimeoutReportsTheLastObservedMark) {
  log::CapturingSink sink;
  // The low half is 7 at first and 8 after 1 ms. The error must name 8, so a wait that kept its
  // first reading would fail here; 200 ms leave ample room for the delayed write.
  emulated_.write_register(kMarkRegister, 0x00010007);
  emulated_.write_register_after(kMarkRegister, 0x00020008, 1ms);
  const auto result = device().wait_mark(kMarkRegister, 9, 200ms);
  EXPECT_EQ(outcome(result), timeout("HSP register 0x302c: expected 9, observed 8"));
  EXPECT_EQ(result.error().display(),
            "device timeout: HSP register 0x302c: expected 9, observed 8");
  EXPECT_EQ(sink.find("waiting for HSP mark")[0].field("timeout_ms"), "200");
  // A wait that times out logs its start but no observed mark.
  EXPECT_TRUE(sink.find("observed HSP mark").empty());
}

TEST_F(SyncMarkTest, MarkAbove16BitsNeverMatches) {
  // The low half, 5, is compared with the full expected value 0x10005 = 65541, so even a register
  // holding exactly that value does not match. Unlike write_sync_mark, wait_mark does not refuse
  // such a mark but runs to its deadline.
  emulated_.write_register(kHostSyncRegister, 0x00010005);
  EXPECT_EQ(outcome(device().wait_mark(kHostSyncRegister, 0x10005, 1ms)),
            timeout("HSP register 0x3030: expected 65541, observed 5"));
}

TEST_F(SyncMarkTest, WaitMarkAcceptsAnyValidOffsetOnly) {
  // 0x4000 is not one of the registers write_sync_mark accepts, yet it can be waited on. 0x80000
  // is refused as an offset instead of ending in a timeout.
  emulated_.write_register(0x4000, 3);
  EXPECT_EQ(outcome(device().wait_mark(0x4000, 3, 0ms)), "ok");
  EXPECT_EQ(outcome(device().wait_mark(0x80000, 3, 0ms)), invalid("configuration offset 0x80000"));
}

TEST_F(SyncMarkTest, AStoppedTokenCancelsTheWaitButAMatchStillWins) {
  std::stop_source stop;
  stop.request_stop();
  device_->set_stop_token(stop.get_token());
  emulated_.write_register(kHostSyncRegister, 4);
  // The stop was requested before this wait began, and the match is still reported. The miss below
  // ends as cancelled instead of using up its ten seconds.
  EXPECT_EQ(outcome(device().wait_mark(kHostSyncRegister, 4, kMarkTimeout)), "ok");
  const auto result = device().wait_mark(kHostSyncRegister, 5, kMarkTimeout);
  EXPECT_EQ(outcome(result), cancelled("HSP register 0x3030: expected 5, observed 4"));
  EXPECT_EQ(result.error().display(),
            "operation cancelled: HSP register 0x3030: expected 5, observed 4");
}

TEST_F(SyncMarkTest, AStopFromAnotherThreadEndsAWaitBeforeItsDeadline) {
  std::stop_source stop;
  device_->set_stop_token(stop.get_token());
  emulated_.write_register(kMarkRegister, 1);
  // Declared after `stop`, so the thread is joined before the source it refers to is destroyed.
  // The 20 ms give the wait time to begin, and since the register stays at 1, nothing but the stop
  // can end it before the deadline.
  const std::jthread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 0, kMarkTimeout)),
            cancelled("HSP register 0x302c: expected 0, observed 1"));
  // A fresh token lets the device wait again.
  device_->set_stop_token({});
  EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 1, kMarkTimeout)), "ok");
}

// The policy tests below loop over this list, so a policy missing from it is not covered by them.
constexpr WaitPolicy kPolicies[] = {WaitPolicy::poll, WaitPolicy::spin, WaitPolicy::yield};

TEST_F(SyncMarkTest, EveryPolicyKeepsMatchesDeadlinesAndCancellation) {
  for (const WaitPolicy policy : kPolicies) {
    SCOPED_TRACE(wait_policy_name(policy));
    device_->set_wait_policy(policy);
    // The round before left a stopped token on the device. Without a fresh one the misses below
    // would come back cancelled instead of timed out.
    device_->set_stop_token({});
    emulated_.write_register(kMarkRegister, 1);
    // The register changes from 1 to 2 after 2 ms and then stays, so the waits for 3 below observe
    // 2.
    emulated_.write_register_after(kMarkRegister, 2, 2ms);
    EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 2, kMarkTimeout)), "ok");
    EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 3, 0ms)),
              timeout("HSP register 0x302c: expected 3, observed 2"));
    // Zero milliseconds covered the single read; 5 ms make the policy wait and run out of time.
    EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 3, 5ms)),
              timeout("HSP register 0x302c: expected 3, observed 2"));

    std::stop_source stop;
    device_->set_stop_token(stop.get_token());
    const std::jthread stopper([&stop] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 3, kMarkTimeout)),
              cancelled("HSP register 0x302c: expected 3, observed 2"));
    // Once stopped, a match still wins and a miss is cancelled at once.
    EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 2, kMarkTimeout)), "ok");
    EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 3, kMarkTimeout)),
              cancelled("HSP register 0x302c: expected 3, observed 2"));
  }
}

TEST(WaitPolicyTest, ParsesTheThreeNamesOnly) {
  EXPECT_EQ(parse_wait_policy("poll"), WaitPolicy::poll);
  EXPECT_EQ(parse_wait_policy("spin"), WaitPolicy::spin);
  EXPECT_EQ(parse_wait_policy("yield"), WaitPolicy::yield);
  // Case, a trailing space and an embedded NUL make a name wrong. The last one needs its explicit
  // length of 5, because a view built from the literal alone would end at the NUL and equal
  // "poll".
  const std::string_view wrong_names[] = {"", "Spin", "spin ", "busy", {"poll\0", 5}};
  for (const std::string_view wrong : wrong_names) {
    EXPECT_EQ(parse_wait_policy(wrong), std::nullopt) << wrong;
  }
}

TEST_F(SyncMarkTest, AWaitLeavesTheCallersTimerSlackAsItWas) {
  // A slack of its own, so that a wait that reset it to the default would show.
  constexpr unsigned long kCallerSlack = 123'457;
  // Timer slack is a setting of the calling thread, in nanoseconds. It is read here and put back
  // at the end, so later tests on this thread keep the old value.
  const int before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, kCallerSlack, 0, 0, 0), 0);
  emulated_.write_register(kMarkRegister, 1);
  // The first policy has to wait for the 2; the others find it already there. The wait for 3 is
  // what makes each of them run to a deadline.
  emulated_.write_register_after(kMarkRegister, 2, 2ms);
  for (const WaitPolicy policy : kPolicies) {
    SCOPED_TRACE(wait_policy_name(policy));
    device_->set_wait_policy(policy);
    EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 2, kMarkTimeout)), "ok");
    EXPECT_EQ(outcome(device().wait_mark(kMarkRegister, 3, 1ms)),
              timeout("HSP register 0x302c: expected 3, observed 2"));
    // Checked after a match and a timeout, so either way out of a wait must leave the slack at the
    // caller's value.
    EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), static_cast<int>(kCallerSlack));
  }
  ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before), 0, 0, 0);
}

TEST_F(SyncMarkTest, ClearHostSyncMarksZeroesBothRegisters) {
  // One register starts with all bits set, so reading 0 afterwards shows that the upper half was
  // cleared as well.
  emulated_.write_register(kMarkRegister, 0xFFFFFFFF);
  emulated_.write_register(kHostSyncRegister, 0x00000001);
  ASSERT_EQ(outcome(device().clear_host_sync_marks()), "ok");
  EXPECT_EQ(emulated_.read_register(kMarkRegister), 0u);
  EXPECT_EQ(emulated_.read_register(kHostSyncRegister), 0u);
}

// The autoloader goes busy on a start: here the upload start of a 1 KiB bootloader as its
// installation makes it (zone register, then control register with bit 8 set).
class AutoloaderTest : public OpenDeviceTest {
 protected:
  // The options are passed on so that a derived fixture can choose how the emulated autoloader
  // behaves.
  explicit AutoloaderTest(emulator::Options options = {}) : OpenDeviceTest(options) {}

  // The zone goes first because the control write is what starts the upload. 0x0010013F contains
  // 0x100, the busy bit, so the register reads 0x0010003F once the upload has finished.
  void start_upload() const {
    ASSERT_EQ(outcome(device().write_config(kAutoloaderZone, 0x02000400)), "ok");
    ASSERT_EQ(outcome(device().write_config(kAutoloaderControl, 0x0010013F)), "ok");
  }
};

TEST_F(AutoloaderTest, IdleWhenBit8IsClearWhateverTheOtherBits) {
  // 0xFFFFFEFF has every bit set but bit 8. Zero milliseconds suffice, since the first read
  // already finds the autoloader idle.
  emulated_.write_register(kAutoloaderControl, 0xFFFFFEFF);
  EXPECT_EQ(outcome(device().wait_autoloader(0ms)), "ok");
}

TEST_F(AutoloaderTest, WaitsForTheBusyBitToClear) {
  start_upload();
  EXPECT_EQ(outcome(device().wait_autoloader(kAutoloaderTimeout)), "ok");
  EXPECT_EQ(emulated_.read_register(kAutoloaderControl), 0x0010003Fu);
}

class StuckAutoloaderTest : public AutoloaderTest {
 protected:
  StuckAutoloaderTest() : AutoloaderTest(never_finishing()) {}

  // Static because the constructor calls it before the base class exists. With an empty delay a
  // start does not finish, so the busy bit stays set.
  static emulator::Options never_finishing() {
    emulator::Options options;
    options.autoloader_delay = std::nullopt;
    return options;
  }
};

TEST_F(StuckAutoloaderTest, BusyUntilTheDeadline) {
  start_upload();
  // Unlike the error of a mark wait, this one carries no register and no observed value.
  EXPECT_EQ(outcome(device().wait_autoloader(1ms)), timeout("hardware autoloader"));
  EXPECT_EQ(outcome(device().wait_autoloader(0ms)), timeout("hardware autoloader"));
}

// A stop requested 20 ms into a wait for the stuck autoloader ends it as cancelled.
void expect_a_stop_ends_the_wait(Device& device) {
  // Call this with the autoloader already busy, or the wait returns ok. The device keeps the
  // stopped token after `stop` is gone, so a caller that waits again must first set a fresh one.
  std::stop_source stop;
  device.set_stop_token(stop.get_token());
  const std::jthread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(outcome(device.wait_autoloader(kAutoloaderTimeout)), cancelled("hardware autoloader"));
}

TEST_F(StuckAutoloaderTest, AStopEndsTheWait) {
  start_upload();
  expect_a_stop_ends_the_wait(*device_);
}

TEST_F(StuckAutoloaderTest, EveryPolicyKeepsTheDeadlineAndCancellation) {
  // One start serves the whole loop, since the stuck autoloader stays busy through the timeouts
  // and cancellations.
  start_upload();
  for (const WaitPolicy policy : kPolicies) {
    SCOPED_TRACE(wait_policy_name(policy));
    device_->set_wait_policy(policy);
    // Needed from the second round on: the stopped token left by expect_a_stop_ends_the_wait would
    // turn this timeout into a cancellation.
    device_->set_stop_token({});
    EXPECT_EQ(outcome(device().wait_autoloader(5ms)), timeout("hardware autoloader"));
    expect_a_stop_ends_the_wait(*device_);
  }
}

}  // namespace
}  // namespace kiv::driver
