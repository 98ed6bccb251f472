// The secondary bootloader unit: batches, sentinel and final mark, and what it checks.
#include <gtest/gtest.h>

#include "device_unit_fixture.hpp"

namespace kiv::emulator {
namespace {

class SecondaryBootloaderTest : public DeviceUnitTest {};

// With 128 tiles the upload takes two batches of 64, so the marks seen are 1, 1 for the batches, 1
// for the sentinel and 2 as the final mark. The application must stay stopped after the sentinel
// and start only on the final mark.
TEST_F(SecondaryBootloaderTest, ReceivesBatchesSentinelAndFinalMark) {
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
  // These are the first and last tiles of the two batches: physical_tiles steps by 3, so 64 tiles
  // from 0 end at 63 * 3 = 189, and those from 1000 end at 1189.
  for (std::uint32_t physical : {0u, 189u, 1000u, 1189u}) {
    EXPECT_EQ(device.tile_memory(physical), tile_image(physical, kFrames)) << physical;
  }
  // Tile 1 lies between the addressed tiles 0 and 3, so nothing may have been loaded into it.
  EXPECT_TRUE(device.tile_memory(1).empty());
}

TEST_F(SecondaryBootloaderTest, StreamingDeparturesAreViolations) {
  install(64);
  prepare_streaming();
  node.write(exchange_window_address(9), 0x2);  // not parked
  write_batch(transport, physical_tiles(0, 64), kFrames);
  transport[transport.size() - 1] = 7;  // a stale byte after the batch
  ASSERT_TRUE(hand_over(1));
  // Parking the window again, and the zeroing inside write_batch, clear the first batch's two
  // departures, so the second hand-over reports only its own.
  node.write(exchange_window_address(9), exchange_window_control(63));
  write_batch(transport, physical_tiles(0, 64), kFrames);  // tiles loaded a second time
  ASSERT_TRUE(hand_over(1));
  send_sentinel();
  // Byte 5000 lies past the 0x1000 bytes of the directory, so the contents still count as the
  // sentinel and the stray byte is reported as a violation of it.
  transport[5000] = 0;
  ASSERT_TRUE(hand_over(1));
  const std::vector<std::string> violations = device.violations();
  // The 69 are two for batch 0, one for the surplus batch, 64 for its reloaded tiles (indexes 3 to
  // 66) and two for the sentinel. Violations are recorded without withholding the answer, which is
  // why the hand-overs above still succeed.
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

TEST_F(SecondaryBootloaderTest, ShorterBatchMustZeroWhatTheLongerOneLeft) {
  install(128);
  prepare_streaming();
  write_batch(transport, physical_tiles(0, 64), kFrames);
  ASSERT_TRUE(hand_over(1));
  // The second batch is written over the first without zeroing the transport.
  std::vector<std::uint8_t> shorter(transport.size());
  // The short batch is built in a scratch buffer because write_batch zeroes its target. Copying
  // just the used 0x1000 + 64 * 2 * 1024 = 0x21000 bytes leaves the longer batch's frames behind
  // from that offset on.
  write_batch(shorter, physical_tiles(500, 64), 2);
  const std::size_t used = 0x1000 + 64 * 2 * 1024;
  std::copy(shorter.begin(), shorter.begin() + used, transport.begin());
  ASSERT_TRUE(hand_over(1));
  // Only the first stale byte is reported, however many follow it, and the tiles of the batch are
  // loaded all the same.
  EXPECT_EQ(device.violations(),
            (std::vector<std::string>{"batch 1: byte 0x21000 after the last frame is not 0"}));
  EXPECT_EQ(device.tile_memory(500), tile_image(500, 2));
}

TEST_F(SecondaryBootloaderTest, MarkWithoutTransportIsAViolationAndNotAnswered) {
  install(64);
  node.write(kMarkRegister, 1);
  const std::string missing = "batch 0: mark 1 with no transport attached as buffer 0";
  // The device reacts on its own time, so the violation is polled for. Once it is there, the mark
  // register must still hold 1, since a mark without a transport gets no answer.
  EXPECT_TRUE(eventually([&] {
    const auto violations = device.violations();
    return !violations.empty() && violations.back() == missing;
  }));
  EXPECT_TRUE(still_holds(1));
}

class StallingBootloader : public DeviceUnitTest {
 protected:
  StallingBootloader()
      : DeviceUnitTest(options_with([](Options& o) { o.stall_after_batch = 1; })) {}
};

// Batches count from 0: with stall_after_batch at 1, batch 0 is answered and batch 1 is not.
TEST_F(StallingBootloader, NeverAnswersTheChosenBatch) {
  install(128);
  prepare_streaming();
  write_batch(transport, physical_tiles(0, 64), kFrames);
  ASSERT_TRUE(hand_over(1));
  write_batch(transport, physical_tiles(500, 64), kFrames);
  node.write(kMarkRegister, 1);
  // Waiting for the count proves that the device has read the batch. Without it, still_holds could
  // pass merely because the device had not yet looked at the mark.
  ASSERT_TRUE(eventually([&] { return device.batches_received() == 2; }));
  EXPECT_TRUE(still_holds(1));
  EXPECT_EQ(device.tile_memory(500), tile_image(500, kFrames));
}

class SentinelStall : public DeviceUnitTest {
 protected:
  SentinelStall() : DeviceUnitTest(options_with([](Options& o) { o.stall_at_sentinel = true; })) {}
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

class FinalMarkStall : public DeviceUnitTest {
 protected:
  FinalMarkStall()
      : DeviceUnitTest(options_with([](Options& o) { o.stall_at_final_mark = true; })) {}
};

TEST_F(FinalMarkStall, NeverAnswersTheFinalMark) {
  install(64);
  prepare_streaming();
  write_batch(transport, physical_tiles(0, 64), kFrames);
  ASSERT_TRUE(hand_over(1));
  send_sentinel();
  ASSERT_TRUE(hand_over(1));
  // The final mark is 1 here, after one batch, and 2 in the two-batch test above.
  node.write(kMarkRegister, 1);
  EXPECT_TRUE(still_holds(1));
  EXPECT_FALSE(device.application_running());
}

class AcknowledgingBootloader : public DeviceUnitTest {
 protected:
  AcknowledgingBootloader()
      : DeviceUnitTest(options_with([](Options& o) { o.acknowledge_without_reading = true; })) {}
};

TEST_F(AcknowledgingBootloader, AnswersWithoutReading) {
  install(64);
  prepare_streaming();
  // Byte 0x200 is directory padding, which a reading bootloader would report. Here the three marks
  // are answered as batch, sentinel and final mark, and the batch is counted although no tile
  // memory is filled.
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
