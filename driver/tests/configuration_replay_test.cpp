/*
 * Checks how a stored configuration image is decoded and replayed into the registers of an
 * emulated device. Images come from a builder and go through replay_configuration; the result is
 * then read from the returned error, the emulated registers and the captured log events. The
 * refusals show the order replay works in: the header, the log event with the record count, the
 * total size, the records one after another with their offsets, and last the clearing of the two
 * HSP registers. Two tests call the decoding functions directly, without a device.
 */
#include "kiv/driver/configuration_image.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "configuration_format.hpp"
#include "emulated_device_fixture.hpp"
#include "kiv/log/capturing_sink.hpp"
#include "kiv/testing/configuration_image.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

using kiv::testing::ConfigurationImageBuilder;
using registers::kHostSyncRegister;
using registers::kMarkRegister;
using testing::invalid;
using testing::OpenDeviceTest;
using testing::outcome;

// The size of a case is the length of the span handed over, not of the vector behind it. With 4
// bytes at offset 1 the fifth byte exists in memory but lies outside the span, so the read must
// fail instead of giving 0xff040302. The largest offset guards the bounds check against wrapping:
// offset + 4 would come out as 3 and seem to fit.
TEST(ReadU32, ReadsLittleEndianOrReportsTruncation) {
  const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0xFF};
  const struct {
    std::size_t size;
    std::size_t offset;
    std::string expected;
  } cases[] = {
      {5, 0, "ok 0x4030201"},
      {5, 1, "ok 0xff040302"},
      {4, 1, invalid("truncated data")},
      {5, 2, invalid("truncated data")},
      {3, 0, invalid("truncated data")},
      {0, 0, invalid("truncated data")},
      {5, 6, invalid("truncated data")},
      {5, std::numeric_limits<std::size_t>::max(), invalid("truncated data")},
  };
  for (const auto& c : cases) {
    const auto value = read_u32(std::span(bytes).first(c.size), c.offset);
    EXPECT_EQ(value ? fmt::format("ok 0x{:x}", *value) : value.error().debug(), c.expected)
        << c.size << " bytes at " << c.offset;
  }
}

class ReplayTest : public OpenDeviceTest {
 protected:
  // Both values are nonzero because a register that was never written reads 0 as well.
  void SetUp() override {
    OpenDeviceTest::SetUp();
    // Values the device left in the HSP registers, to see whether replay cleared them.
    emulated_.write_register(kMarkRegister, 0x00070007);
    emulated_.write_register(kHostSyncRegister, 0x00090009);
  }

  // True needs both registers at 0, so false says that at least one still holds a value, not
  // which.
  bool host_sync_registers_cleared() const {
    return emulated_.read_register(kMarkRegister) == 0 &&
           emulated_.read_register(kHostSyncRegister) == 0;
  }

  // Built with the fixture, before SetUp runs, and kept for the whole test, so the tests pick out
  // their events by message text and count them.
  log::CapturingSink sink_;
};

TEST_F(ReplayTest, EmptyImageOnlyClearsTheHspRegisters) {
  const auto image = ConfigurationImageBuilder().build();
  // Without records the image is the bare header, which takes 12 bytes.
  ASSERT_EQ(image.size(), 12u);
  ASSERT_EQ(outcome(device().replay_configuration(image)), "ok");
  EXPECT_TRUE(host_sync_registers_cleared());

  const auto replaying = sink_.find("replaying device configuration");
  ASSERT_EQ(replaying.size(), 1u);
  EXPECT_EQ(replaying[0].level, log::Level::info);
  EXPECT_EQ(replaying[0].target, "kiv_driver");
  EXPECT_EQ(replaying[0].field("register_writes"), "0");
  const auto discarded = sink_.find("discarded captured HSP protocol writes");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].level, log::Level::debug);
  EXPECT_EQ(discarded[0].target, "kiv_driver");
  EXPECT_EQ(discarded[0].field("skipped_host_sync_writes"), "0");
}

// The count in the first event covers all six records, the two HSP ones included; the other four
// land in three registers, as 0x1000 is written twice. 0x7FFFC is the last register of the window.
TEST_F(ReplayTest, WritesRecordsInOrderAndSkipsHspWrites) {
  const auto image = ConfigurationImageBuilder()
                         .record(0x1000, 0x11111111)
                         .record(kHostSyncRegister, 0xFFFF)
                         .record(0x1004, 0x22222222)
                         .record(kMarkRegister, 0x5)
                         .record(0x1000, 0x33333333)  // a later write to the same register wins
                         .record(0x7FFFC, 0x44444444)
                         .build();
  ASSERT_EQ(outcome(device().replay_configuration(image)), "ok");
  EXPECT_EQ(emulated_.read_register(0x1000), 0x33333333u);
  EXPECT_EQ(emulated_.read_register(0x1004), 0x22222222u);
  EXPECT_EQ(emulated_.read_register(0x7FFFC), 0x44444444u);
  EXPECT_TRUE(host_sync_registers_cleared());
  EXPECT_EQ(sink_.find("replaying device configuration")[0].field("register_writes"), "6");
  EXPECT_EQ(
      sink_.find("discarded captured HSP protocol writes")[0].field("skipped_host_sync_writes"),
      "2");
}

TEST_F(ReplayTest, BadHeaderIsRefusedBeforeAnything) {
  auto wrong_terminator = ConfigurationImageBuilder().build();
  // Both altered images stay 12 bytes long, so their content, not their length, gets them refused.
  wrong_terminator[7] = '2';
  auto wrong_magic = ConfigurationImageBuilder().build();
  wrong_magic[0] = 'k';
  auto short_header = ConfigurationImageBuilder().build();
  short_header.pop_back();
  const std::vector<std::vector<std::uint8_t>> images{
      {},
      short_header,
      wrong_terminator,
      wrong_magic,
  };
  for (const auto& image : images) {
    EXPECT_EQ(outcome(device().replay_configuration(image)), invalid("bad configuration image"))
        << image.size() << " bytes";
  }
  EXPECT_TRUE(sink_.find("replaying device configuration").empty());
  EXPECT_FALSE(host_sync_registers_cleared());
}

// The announced count has to match the records exactly: 3 announced for 2 present, 1 for 2, the
// largest 32-bit count for 1, and a right count followed by one stray byte are all refused. The
// check comes before the first write, so the valid records at the front leave no trace.
TEST_F(ReplayTest, SizeMismatchWritesNothing) {
  auto trailing = ConfigurationImageBuilder().record(0x1000, 1).build();
  trailing.push_back(0);
  const std::vector<std::vector<std::uint8_t>> images{
      ConfigurationImageBuilder().announce(3).record(0x1000, 1).record(0x1004, 2).build(),
      ConfigurationImageBuilder().announce(1).record(0x1000, 1).record(0x1004, 2).build(),
      ConfigurationImageBuilder().announce(0xFFFFFFFF).record(0x1000, 1).build(),
      trailing,
  };
  for (const auto& image : images) {
    EXPECT_EQ(outcome(device().replay_configuration(image)),
              invalid("bad configuration image size"))
        << image.size() << " bytes";
  }
  EXPECT_EQ(emulated_.read_register(0x1000), 0u);
  EXPECT_EQ(emulated_.read_register(0x1004), 0u);
  EXPECT_FALSE(host_sync_registers_cleared());
  // The count is reported before the size is checked.
  const auto replaying = sink_.find("replaying device configuration");
  // The sink gathers events over the whole loop, one for each image; index 0 belongs to the image
  // that announced 3.
  ASSERT_EQ(replaying.size(), 4u);
  EXPECT_EQ(replaying[0].field("register_writes"), "3");
}

// Offsets are checked as replay reaches them, and earlier writes are not undone: 0x1000 and 0x1004
// keep their new values while 0x1008 is never reached. The HSP registers are cleared after the
// records, so an early stop leaves them as they were.
TEST_F(ReplayTest, BadOffsetStopsAfterTheRecordsBeforeIt) {
  const auto image = ConfigurationImageBuilder()
                         .record(0x1000, 1)
                         .record(0x1004, 2)
                         .record(0x80000, 3)
                         .record(0x1008, 4)
                         .build();
  EXPECT_EQ(outcome(device().replay_configuration(image)), invalid("configuration offset 0x80000"));
  EXPECT_EQ(emulated_.read_register(0x1000), 1u);
  EXPECT_EQ(emulated_.read_register(0x1004), 2u);
  EXPECT_EQ(emulated_.read_register(0x1008), 0u);
  EXPECT_FALSE(host_sync_registers_cleared());
  EXPECT_TRUE(sink_.find("discarded captured HSP protocol writes").empty());
}

// 0x1002 lies inside the window, so the refusal comes from its not being a multiple of 4.
TEST_F(ReplayTest, MisalignedOffsetIsRefused) {
  const auto image = ConfigurationImageBuilder().record(0x1002, 1).build();
  EXPECT_EQ(outcome(device().replay_configuration(image)), invalid("configuration offset 0x1002"));
}

// Parsing keeps HSP records in their place and counts them; leaving them out is up to replay.
TEST(ConfigurationImage, RecordsAndHspRegistersAsReplaySeesThem) {
  const auto bytes =
      ConfigurationImageBuilder().record(0x1000, 7).record(kHostSyncRegister, 8).build();
  EXPECT_EQ(configuration_record_count(bytes), 2u);
  const auto image = ConfigurationImage::parse(bytes);
  ASSERT_TRUE(image) << image.error().debug();
  ASSERT_EQ(image->size(), 2u);
  EXPECT_EQ((*image)[0], (ConfigurationRecord{0x1000, 7}));
  EXPECT_EQ((*image)[1], (ConfigurationRecord{kHostSyncRegister, 8}));
  // One byte short still has a full header, so the size is at fault; a cut to 11 bytes goes into
  // the header, which is examined first.
  EXPECT_EQ(outcome(ConfigurationImage::parse(std::span(bytes).first(bytes.size() - 1))),
            invalid("bad configuration image size"));
  EXPECT_EQ(outcome(ConfigurationImage::parse(std::span(bytes).first(11))),
            invalid("bad configuration image"));
  // The match is exact: the registers directly below and above do not count, nor does 0x302D, an
  // address inside the first one.
  for (const std::uint32_t offset : {0x302Cu, 0x3030u}) EXPECT_TRUE(is_host_sync_register(offset));
  for (const std::uint32_t offset : {0x3028u, 0x3034u, 0x302Du}) {
    EXPECT_FALSE(is_host_sync_register(offset));
  }
}

}  // namespace
}  // namespace kiv::driver
