/*
 * Checks how a device is initialized against an emulated one: which kernel requests are made, in
 * what order, and where the sequence ends when a step fails. Each test sets the emulator's
 * behaviour through the fixture's `emulated_`, calls `initialize` or `mailbox` on `device()`, then
 * compares the result, the recorded requests or the captured log events. Emulator settings have to
 * be made before the call they are meant to affect.
 */
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_device_fixture.hpp"
#include "icu_messages.hpp"
#include "kernel_requests.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/log/capturing_sink.hpp"

namespace kiv::driver {
namespace {

using testing::invalid;
using testing::OpenDeviceTest;
using testing::outcome;

// Reduces the recorded requests to their codes, in order, so that one comparison catches a
// missing, extra or misplaced request.
std::vector<unsigned long> codes(const std::vector<emulator::Request>& made) {
  std::vector<unsigned long> result;
  for (const emulator::Request& request : made) result.push_back(request.code);
  return result;
}

using InitializeTest = OpenDeviceTest;

TEST_F(InitializeTest, ResetsThroughTheIcuAndMakesTheRequestsInOrder) {
  log::CapturingSink sink;
  ASSERT_EQ(outcome(device().initialize()), "ok");

  const std::vector<emulator::Request> made = emulated_.requests();
  EXPECT_EQ(codes(made),
            (std::vector<unsigned long>{requests::kAttachKiv, requests::kSetKivId,
                                        requests::kStopMonitoring, requests::kMailboxTransaction,
                                        requests::kStartMonitoring, requests::kAccumulateErrors,
                                        requests::kNotifyReset, requests::kSetSecondaryKivId}));
  for (const emulator::Request& request : made) {
    // Every request but the two passed by pointer carries the value 0.
    if (request.code != requests::kMailboxTransaction &&
        request.code != requests::kSetSecondaryKivId) {
      EXPECT_EQ(request.argument, 0u) << fmt::format("0x{:x}", request.code);
    }
  }

  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "initializing KIV device");
  EXPECT_EQ(events[1].message, "KIV device initialized");
  for (const auto& event : events) {
    EXPECT_EQ(event.level, log::Level::info);
    EXPECT_EQ(event.target, "kiv_driver");
    EXPECT_TRUE(event.fields.empty());
  }
}

TEST_F(InitializeTest, MailboxReturnsTheIcuResponse) {
  // The lower half, 0x1234, is nonzero to show that `mailbox` hands back the whole word and leaves
  // judging the header to its caller.
  emulated_.answer_icu_with(0x40781234);
  const auto response = device().mailbox(kIcuResetRequest);
  ASSERT_TRUE(response.has_value()) << response.error().debug();
  EXPECT_EQ(response->words[0], 0x40781234u);
}

TEST_F(InitializeTest, OnlyTheUpperHalfOfTheResponseHeaderCounts) {
  // Only 0x4078 in the upper 16 bits is accepted: 0x4078FFFF passes whatever its lower half, while
  // 0x4079020E is off by one in the upper half and 0x0000020E has nothing there.
  const struct {
    std::uint32_t word0;
    std::string expected;
  } cases[] = {
      {0x40780000, "ok"},
      {0x4078FFFF, "ok"},
      {0x0, invalid("unexpected ICU reset response")},
      {0x4079020E, invalid("unexpected ICU reset response")},
      {0x0000020E, invalid("unexpected ICU reset response")},
  };
  for (const auto& c : cases) {
    emulated_.answer_icu_with(c.word0);
    EXPECT_EQ(outcome(device().initialize()), c.expected) << fmt::format("0x{:x}", c.word0);
  }
}

TEST_F(InitializeTest, RefusedResetStopsBeforeMonitoringRestarts) {
  log::CapturingSink sink;
  emulated_.answer_icu_with(0);
  const auto refused = device().initialize();
  EXPECT_EQ(outcome(refused), invalid("unexpected ICU reset response"));
  EXPECT_EQ(refused.error().kind(), ErrorKind::device_protocol);
  // The list ends at the mailbox transaction: monitoring stays stopped, and the three requests
  // that would follow its restart are not made either.
  EXPECT_EQ(codes(emulated_.requests()),
            (std::vector<unsigned long>{requests::kAttachKiv, requests::kSetKivId,
                                        requests::kStopMonitoring, requests::kMailboxTransaction}));
  EXPECT_TRUE(sink.find("KIV device initialized").empty());
}

TEST_F(InitializeTest, FailedStopMonitoringSendsNoMessage) {
  emulated_.fail_request(requests::kStopMonitoring, EIO);
  EXPECT_FALSE(device().initialize().has_value());
  // The failing request is itself recorded, so it closes the list; the mailbox transaction is what
  // must be absent.
  EXPECT_EQ(codes(emulated_.requests()),
            (std::vector<unsigned long>{requests::kAttachKiv, requests::kSetKivId,
                                        requests::kStopMonitoring}));
}

}  // namespace
}  // namespace kiv::driver
