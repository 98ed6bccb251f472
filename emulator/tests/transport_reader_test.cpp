/*
 * Checks how transport contents and streaming registers are judged, without running a device. The
 * batch tests start from a well-formed transport made by write_batch and either read it back or
 * damage one place and expect exactly one violation. The remaining tests cover sentinel
 * recognition, the search for a byte that breaks a fill, how far a directory reaches, and the
 * register check, which reads through a callback backed by a map.
 */
#include "transport_reader.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_registers.hpp"
#include "transport_builder.hpp"

namespace kiv::emulator {
namespace {

using testing::physical_tiles;
using testing::put_word;
using testing::tile_image;
using testing::write_batch;

constexpr std::size_t kFrames = 17;
constexpr std::size_t kUsed = 0x1000 + 64 * kFrames * 1024;  // 0x111000

std::vector<std::uint8_t> good_transport() {
  // The extra 0x3000 bytes stay zero and give the check for stale data after the last frame
  // something to examine, up to byte 0x113fff.
  std::vector<std::uint8_t> transport(kUsed + 0x3000);
  // Tiles start at 5 and step by 3, so slot 1 holds tile 8, the number named in the violation for
  // a wrong physical tile.
  write_batch(transport, physical_tiles(5, 64), kFrames);
  return transport;
}

TEST(TransportReader, GoodBatchRebuildsEveryTile) {
  const std::vector<std::uint8_t> transport = good_transport();
  const Batch batch = read_batch(transport, 0);
  EXPECT_TRUE(batch.violations.empty()) << batch.violations.front();
  ASSERT_EQ(batch.tiles.size(), 64u);
  for (std::size_t slot = 0; slot < 64; ++slot) {
    const std::uint32_t physical = physical_tiles(5, 64)[slot];
    EXPECT_EQ(batch.tiles[slot].physical_tile, physical);
    EXPECT_EQ(batch.tiles[slot].memory, tile_image(physical, kFrames)) << "slot " << slot;
  }
}

TEST(TransportReader, EveryDepartureIsAViolation) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string violation;
  };
  // Slot 1 begins after the 17 frames of slot 0, at 0x1000 + 0x4400 = 0x5400.
  const std::size_t slot1 = 0x1000 + kFrames * 1024;
  // Frame counts are damaged in slot 63 because no later slot's expected start depends on them.
  // Its 600 frames from 0x10cc00 would run beyond the 0x114000 bytes of the transport. Frame 16 is
  // the last of 17 and so the one that carries the last flag, and 0x200 is the first byte after
  // the 64 directory entries of 8 bytes.
  const Case cases[] = {
      {"slot 0 elsewhere", [](auto& t) { put_word(t, 0, 0x1400); },
       "batch 3 slot 0: directory entry starts at 0x1400, expected 0x1000"},
      {"gap between slots", [&](auto& t) { put_word(t, 8, slot1 + 1024); },
       "batch 3 slot 1: directory entry starts at 0x5800, expected 0x5400"},
      {"empty entry", [](auto& t) { put_word(t, 63 * 8 + 4, 0); },
       "batch 3 slot 63: directory entry has 0 frames, expected 1 to 643"},
      {"too many frames", [](auto& t) { put_word(t, 63 * 8 + 4, 644); },
       "batch 3 slot 63: directory entry has 644 frames, expected 1 to 643"},
      {"past the end", [](auto& t) { put_word(t, 63 * 8 + 4, 600); },
       "batch 3 slot 63: 600 frames run past the end of the transport"},
      {"frame index", [&](auto& t) { put_word(t, slot1 + 2 * 1024, 3); },
       "batch 3 slot 1 frame 2: frame index 3"},
      {"physical tile", [&](auto& t) { put_word(t, slot1 + 5 * 1024 + 4, 99); },
       "batch 3 slot 1 frame 5: names tile 99, the slot's first frame tile 8"},
      {"early last flag", [&](auto& t) { put_word(t, slot1 + 8, 0x08000000); },
       "batch 3 slot 1 frame 0: flags 0x8000000, expected 0x0"},
      {"missing last flag", [&](auto& t) { put_word(t, slot1 + 16 * 1024 + 8, 0); },
       "batch 3 slot 1 frame 16: flags 0x0, expected 0x8000000"},
      {"word 12", [&](auto& t) { put_word(t, slot1 + 12, 1); },
       "batch 3 slot 1 frame 0: word at byte 12 is 0x1, not 0"},
      {"trailer", [&](auto& t) { t[slot1 + 1023] = 0xFE; },
       "batch 3 slot 1 frame 0: does not end with 16 bytes of 0xFF"},
      {"directory padding", [](auto& t) { t[0x200] = 1; },
       "batch 3: byte 0x200 between directory and frames is not 0"},
      {"bytes after the batch", [](auto& t) { t[kUsed + 0x2FFF] = 1; },
       "batch 3: byte 0x113fff after the last frame is not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> transport = good_transport();
    c.damage(transport);
    const Batch batch = read_batch(transport, 3);
    // One fault must give one message. A count of 644, for example, would also run past the end,
    // but only the count is reported.
    ASSERT_EQ(batch.violations.size(), 1u);
    EXPECT_EQ(batch.violations[0], c.violation);
  }
}

TEST(TransportReader, SentinelAndFillChecks) {
  // The odd length leaves a tail of 5 bytes after 0x2000, so the search is also tested where the
  // size is no multiple of a larger block.
  std::vector<std::uint8_t> transport(0x2000 + 5, 0xFF);
  EXPECT_TRUE(announces_sentinel(transport));
  EXPECT_EQ(first_not(transport, 0xFF), std::nullopt);
  transport[0x2003] = 0;
  EXPECT_EQ(first_not(transport, 0xFF), 0x2003u);
  // Byte 7 lies inside the directory, so the transport no longer announces the sentinel, and the
  // search now returns this earlier position instead of 0x2003.
  transport[7] = 0;
  EXPECT_FALSE(announces_sentinel(transport));
  EXPECT_EQ(first_not(transport, 0xFF), 7u);
  EXPECT_FALSE(announces_sentinel(good_transport()));
  EXPECT_EQ(first_not(std::vector<std::uint8_t>(5000), 0), std::nullopt);
}

TEST(TransportReader, DirectoryExtent) {
  const std::vector<std::uint8_t> transport = good_transport();
  EXPECT_EQ(directory_extent(transport, transport.size()), kUsed);
  // The second argument caps the result: the batch reaches 0x111000, but no more than 0x5000 may
  // be reported.
  EXPECT_EQ(directory_extent(transport, 0x5000), 0x5000u);
  // A directory of zeros names no frames, so the extent is just its own 0x1000 bytes even though
  // the limit is higher.
  EXPECT_EQ(directory_extent(std::vector<std::uint8_t>(0x1000), 0x8000), 0x1000u);
  // A buffer 0 smaller than the directory is read only as far as it goes.
  EXPECT_EQ(directory_extent(std::vector<std::uint8_t>(64), 64), 64u);
}

TEST(TransportReader, StreamingRegisters) {
  std::map<std::uint32_t, std::uint32_t> registers;
  // Captures the map by reference, so the changes made further down are seen by the second check.
  // A register that was not set reads as 0.
  auto read = [&](std::uint32_t offset) { return registers[offset]; };
  // Windows 0 to 7 must be operational (0x2) and windows 8 to 15 parked (0x7fffffa).
  for (std::uint32_t i = 0; i < 16; ++i) {
    registers[exchange_window_address(i)] = exchange_window_control(i < 8 ? 0 : 63);
  }
  // Every bit is set except 1 and 10, which shows that the other bits of this register are
  // ignored.
  registers[kCcsr] = 0xFFFFFBFD;
  registers[kStreamingConfig] = 0x800;
  EXPECT_TRUE(check_streaming_registers(read, "batch 0").empty());

  // One window from each half gets the other half's value. Window 15 is changed first, yet the
  // violations come in ascending window order, followed by CCSR and the streaming register.
  registers[exchange_window_address(15)] = 0x2;
  registers[exchange_window_address(7)] = exchange_window_control(63);
  registers[kCcsr] = 0x400;
  registers[kStreamingConfig] = 0;
  EXPECT_EQ(check_streaming_registers(read, "batch 1"),
            (std::vector<std::string>{
                "batch 1: exchange-block window 7 holds 0x7fffffa, expected 0x2 (operational)",
                "batch 1: exchange-block window 15 holds 0x2, expected 0x7fffffa (parked)",
                "batch 1: CCSR holds 0x400, bits 1 and 10 must be clear",
                "batch 1: register 0x3044 holds 0x0, expected 0x800"}));
}

}  // namespace
}  // namespace kiv::emulator
