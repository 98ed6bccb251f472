/*
 * Checks that the fast path, which writes frames straight from a tile's segments, gives the same
 * bytes as the plain path, which builds the whole image and then frames it. Tiles are chosen by
 * hand or drawn from seeded generators, and each goes through describe_tile_image and then
 * write_frames or a TransportWriter. The writer tests reuse one buffer across batches, calling
 * begin_batch, add_tile for each tile and finish_batch in that order. Further tests pin the
 * directory to literal offsets and check the refusal when a batch outgrows its buffer.
 */
#include "transport_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "framing.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {
namespace {

using package::Segment;
using package::TileImage;

constexpr std::uint32_t kBase = kImageBaseAddress;

// The step of 13 is odd, so the bytes repeat only after 256. A payload is 992 bytes, and 992 * 13
// leaves 96 modulo 256, so neighbouring payloads differ and swapped or shifted frames show up in a
// comparison. data_bytes may be less than memory_size; the remainder then has no data of its own.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_bytes,
                std::uint8_t seed) {
  Segment s{address, memory_size, std::vector<std::uint8_t>(data_bytes), 0};
  for (std::size_t i = 0; i < data_bytes; ++i) s.data[i] = static_cast<std::uint8_t>(seed + i * 13);
  return s;
}

// The reference: tile_image, padded to the minimum length, through frame_tile.
std::vector<std::uint8_t> reference_frames(const TileImage& tile) {
  package::Application app;
  app.tiles.push_back(tile);
  auto image = app.tile_image(tile.physical_tile);
  EXPECT_TRUE(image.has_value());
  if (image->size() < kMinimumImageBytes) image->resize(kMinimumImageBytes, 0);
  return frame_tile(tile.physical_tile, *image).value();
}

// The fast path under test. Its length is raised to kMinimumImageBytes just as reference_frames
// pads its image, since otherwise small tiles would differ in frame count.
std::vector<std::uint8_t> fast_frames(const TileImage& tile) {
  std::vector<ImagePiece> pieces;
  const std::size_t image_bytes =
      std::max(describe_tile_image(tile, kBase, pieces), kMinimumImageBytes);
  // Filled with a marker first, so that a byte the fast path forgets to write shows.
  std::vector<std::uint8_t> out(frame_count(image_bytes) * kFrameBytes, 0xA5);
  write_frames(tile.physical_tile, pieces, image_bytes, out);
  return out;
}

// A tile whose lowest segment is at the image base, with random segments, gaps, segments
// longer than their data, empty segments and list order shuffled.
TileImage random_tile(std::uint32_t physical, std::mt19937& random, std::uint32_t max_bytes) {
  TileImage tile;
  tile.physical_tile = physical;
  std::uint32_t address = kBase;
  auto draw = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  const std::uint32_t count = draw(1, 6);
  // Checking the address here keeps room at 1 or more, so draw(1, min(room, 40000)) always has a
  // valid range, even when max_bytes is 1.
  for (std::uint32_t i = 0; i < count && address < kBase + max_bytes; ++i) {
    const std::uint32_t room = kBase + max_bytes - address;
    // About one segment in five is empty. The others never exceed room, so no segment ends past
    // kBase + max_bytes.
    const std::uint32_t memory_size = draw(0, 4) == 0 ? 0 : draw(1, std::min(room, 40000u));
    // A quarter of the draws fill the segment completely; the rest may leave a tail without data,
    // down to no data at all.
    const std::uint32_t data_bytes = draw(0, 3) == 0 ? memory_size : draw(0, memory_size);
    tile.segments.push_back(
        segment(address, memory_size, data_bytes, static_cast<std::uint8_t>(draw(0, 255))));
    // One time in three the next segment starts where this one ends. A gap may carry the address
    // past the limit, which ends the loop early with fewer than count segments.
    address += memory_size + (draw(0, 2) == 0 ? 0 : draw(1, 3000));
  }
  std::shuffle(tile.segments.begin(), tile.segments.end(), random);
  return tile;
}

TEST(FastFraming, EqualsTheReferenceForChosenImages) {
  const std::vector<TileImage> tiles = {
      // A tiny image, padded to 17 frames.
      {7, 0, 0, 0, {segment(kBase, 1, 1, 9)}},
      // One full image of the largest accepted length.
      {8, 0, 0, 0, {segment(kBase, 643 * 992, 643 * 992, 1)}},
      // Data shorter than its segment, and a second segment past a gap, listed first.
      {9, 0, 0, 0, {segment(kBase + 50000, 3000, 2500, 4), segment(kBase, 5000, 100, 2)}},
      // Segments meeting exactly at frame boundaries.
      {10,
       0,
       0,
       0,
       {segment(kBase, 992, 992, 3), segment(kBase + 992, 992 * 20, 992 * 20, 5),
        segment(kBase + 992 * 21, 1, 1, 6)}},
      // An empty segment at the base, data starting later.
      {11, 0, 0, 0, {segment(kBase, 0, 0, 0), segment(kBase + 17000, 900, 900, 8)}},
      // An empty segment beyond the last data lengthens the image.
      {12, 0, 0, 0, {segment(kBase, 100, 100, 1), segment(kBase + 30000, 0, 0, 0)}},
  };
  for (const TileImage& tile : tiles) {
    SCOPED_TRACE(tile.physical_tile);
    EXPECT_EQ(fast_frames(tile), reference_frames(tile));
  }
}

// The seed is fixed, so a failure repeats with the same standard library. Six segments of at most
// 40000 bytes with five gaps of at most 3000 end by 255000, well below the limit of 643 * 992 =
// 637856, so the greatest length is covered only by the chosen images.
TEST(FastFraming, EqualsTheReferenceForRandomImages) {
  std::mt19937 random(20261217);
  for (std::uint32_t physical = 0; physical < 200; ++physical) {
    const TileImage tile = random_tile(physical, random, 643 * 992);
    SCOPED_TRACE(physical);
    ASSERT_EQ(fast_frames(tile), reference_frames(tile));
  }
}

// A batch as the transport format describes it, built the plain way: zeros, directory,
// reference frames back to back.
std::vector<std::uint8_t> reference_batch(const std::vector<TileImage>& tiles,
                                          std::size_t transport_bytes) {
  std::vector<std::uint8_t> transport(transport_bytes, 0);
  std::size_t cursor = kFrameAreaOffset;
  for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
    const std::vector<std::uint8_t> framed = reference_frames(tiles[slot]);
    const auto put = [&](std::size_t at, std::size_t value) {
      // Low byte first: 0x5400 is stored as 00 54 00 00.
      for (int i = 0; i < 4; ++i) transport[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // Each slot takes 8 bytes, the offset of the tile's first frame from the start of the
    // transport and then its frame count.
    put(slot * 8, cursor);
    put(slot * 8 + 4, framed.size() / kFrameBytes);
    std::copy(framed.begin(), framed.end(), transport.begin() + cursor);
    cursor += framed.size();
  }
  return transport;
}

std::vector<TileImage> batch_of(std::uint32_t first_physical, std::mt19937& random,
                                std::uint32_t max_bytes) {
  std::vector<TileImage> tiles;
  for (std::uint32_t slot = 0; slot < kTilesPerBatch; ++slot) {
    TileImage tile = random_tile(first_physical + slot, random, max_bytes);
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

TEST(TransportWriter, EveryBatchMatchesTheFormatAfterLongerAndShorterBatches) {
  std::mt19937 random(7);
  // Room for 40 frames per tile, while the largest batch below draws images of at most 39
  // payloads.
  const std::size_t transport_bytes = kFrameAreaOffset + kTilesPerBatch * 40 * kFrameBytes;
  std::vector<std::uint8_t> transport(transport_bytes, 0);
  TransportWriter writer(transport);
  // Reused for every tile without being cleared here, so the comparison also depends on
  // describe_tile_image dropping the previous tile's pieces.
  std::vector<ImagePiece> pieces;
  // Long, short, medium, tiny: each batch must leave zeros behind the longer one before it.
  const std::uint32_t sizes[] = {39 * 992, 17 * 992, 30 * 992, 1};
  std::uint32_t physical = 0;
  for (const std::uint32_t max_bytes : sizes) {
    SCOPED_TRACE(max_bytes);
    const std::vector<TileImage> tiles = batch_of(physical, random, max_bytes);
    physical += kTilesPerBatch;
    writer.begin_batch();
    // The expected length counts from the start of the transport, so it includes the directory
    // area before the frames.
    std::size_t used = kFrameAreaOffset;
    for (const TileImage& tile : tiles) {
      const std::size_t image_bytes =
          std::max(describe_tile_image(tile, kBase, pieces), kMinimumImageBytes);
      ASSERT_TRUE(writer.add_tile(tile.physical_tile, pieces, image_bytes).has_value());
      used += frame_count(image_bytes) * kFrameBytes;
    }
    EXPECT_EQ(writer.finish_batch(), used);
    // Compares the whole buffer, not just the used part, so bytes left from an earlier, longer
    // batch fail the test.
    ASSERT_EQ(transport, reference_batch(tiles, transport_bytes));
  }
  writer.write_sentinel();
  // The sentinel must cover the directory, the frames and the unused tail alike.
  EXPECT_TRUE(std::all_of(transport.begin(), transport.end(), [](auto b) { return b == 0xFF; }));
}

// Uses literal numbers so that a wrong shared constant cannot hide on both sides. The 16-byte
// image is padded to 17 frames of 1024 bytes, 0x4400 per tile, so slots start at 0x1000, 0x5400,
// 0x9800 and so on; 64 tiles end at 0x1000 + 0x110000 = 0x111000.
TEST(TransportWriter, DirectoryOfSeventeenFrameTiles) {
  std::vector<std::uint8_t> transport(0x111000 + 0x1000, 0);
  TransportWriter writer(transport);
  writer.begin_batch();
  const TileImage tile{5, 0, 0, 0, {segment(kBase, 16, 16, 1)}};
  std::vector<ImagePiece> pieces;
  const std::size_t image_bytes =
      std::max(describe_tile_image(tile, kBase, pieces), kMinimumImageBytes);
  for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
    ASSERT_TRUE(writer.add_tile(tile.physical_tile, pieces, image_bytes).has_value());
  }
  EXPECT_EQ(writer.finish_batch(), 0x111000u);
  const auto word = [&](std::size_t at) {
    // Widening each byte to unsigned 32 bits before shifting keeps a high byte of 0x80 or more out
    // of the sign bit of an int.
    return std::uint32_t{transport[at]} | std::uint32_t{transport[at + 1]} << 8 |
           std::uint32_t{transport[at + 2]} << 16 | std::uint32_t{transport[at + 3]} << 24;
  };
  EXPECT_EQ(word(0), 0x1000u);
  EXPECT_EQ(word(4), 17u);
  EXPECT_EQ(word(8), 0x5400u);
  EXPECT_EQ(word(12), 17u);
  EXPECT_EQ(word(16), 0x9800u);
  for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
    EXPECT_EQ(word(slot * 8), 0x1000 + slot * 17 * 1024);
    EXPECT_EQ(word(slot * 8 + 4), 17u);
  }
  // 64 entries of 8 bytes end at 0x200; the rest of the area before the first frame has to stay
  // zero.
  for (std::size_t at = 0x200; at < 0x1000; ++at) ASSERT_EQ(transport[at], 0) << at;
}

TEST(TransportWriter, RefusesABatchThatDoesNotFit) {
  // Holds exactly two tiles of 17 frames, so the second add_tile must still succeed with no byte
  // to spare and the third is the first to be refused.
  std::vector<std::uint8_t> transport(kFrameAreaOffset + 2 * 17 * kFrameBytes, 0);
  TransportWriter writer(transport);
  writer.begin_batch();
  const TileImage tile{5, 0, 0, 0, {segment(kBase, 16, 16, 1)}};
  std::vector<ImagePiece> pieces;
  const std::size_t image_bytes =
      std::max(describe_tile_image(tile, kBase, pieces), kMinimumImageBytes);
  ASSERT_TRUE(writer.add_tile(5, pieces, image_bytes).has_value());
  ASSERT_TRUE(writer.add_tile(6, pieces, image_bytes).has_value());
  const auto third = writer.add_tile(7, pieces, image_bytes);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().display(), "invalid device data: tile batch exceeds transport");
}

}  // namespace
}  // namespace kiv::driver
