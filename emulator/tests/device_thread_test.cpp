#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_registers.hpp"
#include "driver_requests.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "node_fixture.hpp"
#include "transport_builder.hpp"

namespace kiv::emulator {
namespace {

using namespace std::chrono_literals;
using testing::physical_tiles;
using testing::tile_image;
using testing::write_batch;

constexpr std::size_t kFrames = 17;
constexpr std::size_t kTransportBytes = 0x1000 + 64 * kFrames * 1024 + 0x1000;

template <typename Change>
Options options_with(Change change) {
  Options options;
  change(options);
  return options;
}

bool busy(std::uint32_t control) { return (control & kAutoloaderBusy) != 0; }

// Waits (bounded) until `condition` holds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

class DeviceThreadTest : public ::testing::Test {
 protected:
  explicit DeviceThreadTest(Options options = {}) : device(unique_node_path(), options) {}

  // The two autoloader starts of the bootloader installation, for a 1 KiB bootloader.
  void install(std::uint32_t tiles, std::uint32_t second_zone = 0x0209C001) {
    node.write(kAutoloaderControl, 0);
    node.write(kAutoloaderZone, 0x02000400);
    node.write(kAutoloaderControl, 0x0010013F);
    ASSERT_FALSE(busy(node.wait_for(kAutoloaderControl, [](auto v) { return !busy(v); })));
    node.write(kAutoloaderZone, second_zone);
    node.write(kAutoloaderControl, (tiles - 1) << 9 | 0x13F);
    ASSERT_FALSE(busy(node.wait_for(kAutoloaderControl, [](auto v) { return !busy(v); })));
  }

  // The registers as the loader leaves them while it streams, and the transport attached.
  void prepare_streaming() {
    node.write(kStreamingConfig, 0x800);
    for (std::uint32_t i = 0; i < 16; ++i) {
      node.write(exchange_window_address(i), exchange_window_control(i < 8 ? 0 : 63));
    }
    node.write(kCcsr, 0x1);
    AttachBufferRecord record{0, static_cast<std::uint32_t>(transport.size()),
                              reinterpret_cast<std::uint64_t>(transport.data())};
    ASSERT_EQ(node.request(kAttachBuffer, &record), 0);
  }

  // Writes `mark` and reports whether the device cleared it.
  bool hand_over(std::uint32_t mark) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    node.write(kMarkRegister, mark);
    return node.wait_for(kMarkRegister, [](auto v) { return v == 0; }) == 0;
  }

  // A short look: the device did not clear the mark within a few polls.
  bool still_holds(std::uint32_t mark) {
    std::this_thread::sleep_for(5ms);
    return node.read(kMarkRegister) == mark;
  }

  void send_sentinel() { std::fill(transport.begin(), transport.end(), 0xFF); }

  EmulatedDevice device;
  OpenNode node{device.path()};
  std::vector<std::uint8_t> transport = std::vector<std::uint8_t>(kTransportBytes);
};

TEST_F(DeviceThreadTest, AutoloaderTakesTheTileCountFromTheSecondStart) {
  install(128);
  EXPECT_EQ(device.autoloader_tile_count(), 128u);
  EXPECT_TRUE(device.violations().empty());
}

TEST_F(DeviceThreadTest, AutoloaderStartsAreChecked) {
  node.write(kAutoloaderZone, 0x0209C001);
  node.write(kAutoloaderControl, 0x7F3F);
  ASSERT_FALSE(busy(node.wait_for(kAutoloaderControl, [](auto v) { return !busy(v); })));
  install(64, 0x0209C002);
  EXPECT_EQ(device.violations(),
            (std::vector<std::string>{
                "autoloader start 0x7f3f without a preceding upload start",
                "autoloader tile start with zone register 0x209c002, expected 0x209c001"}));
}

class NeverFinishingAutoloader : public DeviceThreadTest {
 protected:
  NeverFinishingAutoloader() : DeviceThreadTest(options_with([](Options& o) { o.autoloader_delay.reset(); })) {}
};

TEST_F(NeverFinishingAutoloader, StaysBusy) {
  node.write(kAutoloaderZone, 0x02000400);
  node.write(kAutoloaderControl, 0x0010013F);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(node.read(kAutoloaderControl), 0x0010013Fu);
}

TEST_F(DeviceThreadTest, ScriptedWritesLandAfterTheirDelay) {
  const auto scheduled = std::chrono::steady_clock::now();
  device.write_register_after(kHostSyncRegister, 0x10005, 3ms);
  device.write_register_after(0x7FFFC, 9, 0us);
  EXPECT_EQ(node.wait_for(kHostSyncRegister, [](auto v) { return v != 0; }), 0x10005u);
  EXPECT_GE(std::chrono::steady_clock::now() - scheduled, 3ms);
  EXPECT_EQ(node.read(0x7FFFC), 9u);
}

TEST_F(DeviceThreadTest, MarksAreRecordedButNotAnsweredBeforeTheBootloaderRuns) {
  node.write(kMarkRegister, 5);
  ASSERT_TRUE(eventually([&] { return !device.observed_marks().empty(); }));
  node.write(kMarkRegister, 0x10001);
  ASSERT_TRUE(eventually([&] { return device.observed_marks().size() == 2; }));
  EXPECT_EQ(device.observed_marks(), (std::vector<std::uint32_t>{5, 1}));
  EXPECT_EQ(node.read(kMarkRegister), 0x10001u);
}

TEST_F(DeviceThreadTest, BootloaderReceivesBatchesSentinelAndFinalMark) {
  install(128);
  prepare_streaming();
  for (std::uint32_t batch = 0; batch < 2; ++batch) {
    write_batch(transport, physical_tiles(1000 * batch, 64), kFrames);
    ASSERT_TRUE(hand_over(1)) << "batch " << batch;
  }
  EXPECT_EQ(device.batches_received(), 2u);
  send_sentinel();
  ASSERT_TRUE(hand_over(1));
  EXPECT_FALSE(device.application_running());
  ASSERT_TRUE(hand_over(2));
  EXPECT_TRUE(device.application_running());

  EXPECT_EQ(device.observed_marks(), (std::vector<std::uint32_t>{1, 1, 1, 2}));
  EXPECT_TRUE(device.violations().empty()) << device.violations().front();
  for (std::uint32_t physical : {0u, 189u, 1000u, 1189u}) {
    EXPECT_EQ(device.tile_memory(physical), tile_image(physical, kFrames)) << physical;
  }
  EXPECT_TRUE(device.tile_memory(1).empty());
}

TEST_F(DeviceThreadTest, StreamingDeparturesAreViolations) {
  install(64);
  prepare_streaming();
  node.write(exchange_window_address(9), 0x2);  // not parked
  write_batch(transport, physical_tiles(0, 64), kFrames);
  transport[transport.size() - 1] = 7;  // a stale byte after the batch
  ASSERT_TRUE(hand_over(1));
  node.write(exchange_window_address(9), exchange_window_control(63));
  write_batch(transport, physical_tiles(0, 64), kFrames);  // tiles loaded a second time
  ASSERT_TRUE(hand_over(1));
  send_sentinel();
  transport[5000] = 0;
  ASSERT_TRUE(hand_over(1));
  const std::vector<std::string> violations = device.violations();
  ASSERT_EQ(violations.size(), 69u) << violations.front();
  EXPECT_EQ(violations[0],
            "mark 1 after 0 batches: exchange-block window 9 holds 0x2, expected 0x7fffffa "
            "(parked)");
  EXPECT_EQ(violations[1], "batch 0: byte 0x111fff after the last frame is not 0");
  EXPECT_EQ(violations[2], "batch 1 beyond the 64 tiles the autoloader started");
  EXPECT_EQ(violations[3], "batch 1: tile 0 loaded a second time");
  EXPECT_EQ(violations[67], "execute sentinel: transport is not all 0xFF");
  EXPECT_EQ(violations[68], "execute sentinel after 2 of 1 batches");
}

TEST_F(DeviceThreadTest, ShorterBatchMustZeroWhatTheLongerOneLeft) {
  install(128);
  prepare_streaming();
  write_batch(transport, physical_tiles(0, 64), kFrames);
  ASSERT_TRUE(hand_over(1));
  // The second batch is written over the first without zeroing the transport.
  std::vector<std::uint8_t> shorter(transport.size());
  write_batch(shorter, physical_tiles(500, 64), 2);
  const std::size_t used = 0x1000 + 64 * 2 * 1024;
  std::copy(shorter.begin(), shorter.begin() + used, transport.begin());
  ASSERT_TRUE(hand_over(1));
  EXPECT_EQ(device.violations(),
            (std::vector<std::string>{"batch 1: byte 0x21000 after the last frame is not 0"}));
  EXPECT_EQ(device.tile_memory(500), tile_image(500, 2));
}

TEST_F(DeviceThreadTest, MarkWithoutTransportIsAViolationAndNotAnswered) {
  install(64);
  node.write(kMarkRegister, 1);
  const std::string missing = "batch 0: mark 1 with no transport attached as buffer 0";
  EXPECT_TRUE(eventually([&] {
    const auto violations = device.violations();
    return !violations.empty() && violations.back() == missing;
  }));
  EXPECT_TRUE(still_holds(1));
}

class StallingBootloader : public DeviceThreadTest {
 protected:
  StallingBootloader() : DeviceThreadTest(options_with([](Options& o) { o.stall_after_batch = 1; })) {}
};

TEST_F(StallingBootloader, NeverAnswersTheChosenBatch) {
  install(128);
  prepare_streaming();
  write_batch(transport, physical_tiles(0, 64), kFrames);
  ASSERT_TRUE(hand_over(1));
  write_batch(transport, physical_tiles(500, 64), kFrames);
  node.write(kMarkRegister, 1);
  ASSERT_TRUE(eventually([&] { return device.batches_received() == 2; }));
  EXPECT_TRUE(still_holds(1));
  EXPECT_EQ(device.tile_memory(500), tile_image(500, kFrames));
}

class SentinelStall : public DeviceThreadTest {
 protected:
  SentinelStall() : DeviceThreadTest(options_with([](Options& o) { o.stall_at_sentinel = true; })) {}
};

TEST_F(SentinelStall, NeverAnswersTheSentinel) {
  install(64);
  prepare_streaming();
  write_batch(transport, physical_tiles(0, 64), kFrames);
  ASSERT_TRUE(hand_over(1));
  send_sentinel();
  node.write(kMarkRegister, 1);
  EXPECT_TRUE(still_holds(1));
}

class FinalMarkStall : public DeviceThreadTest {
 protected:
  FinalMarkStall() : DeviceThreadTest(options_with([](Options& o) { o.stall_at_final_mark = true; })) {}
};

TEST_F(FinalMarkStall, NeverAnswersTheFinalMark) {
  install(64);
  prepare_streaming();
  write_batch(transport, physical_tiles(0, 64), kFrames);
  ASSERT_TRUE(hand_over(1));
  send_sentinel();
  ASSERT_TRUE(hand_over(1));
  node.write(kMarkRegister, 1);
  EXPECT_TRUE(still_holds(1));
  EXPECT_FALSE(device.application_running());
}

class AcknowledgingBootloader : public DeviceThreadTest {
 protected:
  AcknowledgingBootloader() : DeviceThreadTest(
      options_with([](Options& o) { o.acknowledge_without_reading = true; })) {}
};

TEST_F(AcknowledgingBootloader, AnswersWithoutReading) {
  install(64);
  prepare_streaming();
  transport[0x200] = 1;  // not looked at
  ASSERT_TRUE(hand_over(1));
  send_sentinel();
  ASSERT_TRUE(hand_over(1));
  ASSERT_TRUE(hand_over(1));
  EXPECT_TRUE(device.application_running());
  EXPECT_EQ(device.batches_received(), 1u);
  EXPECT_TRUE(device.tile_memory(0).empty());
  EXPECT_TRUE(device.violations().empty());
}

}  // namespace
}  // namespace kiv::emulator
