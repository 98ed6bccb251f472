/*
 * Checks that frame_tile cuts a tile image into 1024-byte frames, each with a 16-byte header, 992
 * payload bytes and a 16-byte trailer of 0xFF. Sizes around the payload boundary go through one
 * parameterised test that compares the frames with the source image; separate tests cover the
 * empty image and the rounding in frame_count.
 */
#include "framing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kiv::driver {
namespace {

// Reads a little-endian word. Each byte is widened to 32 unsigned bits first; otherwise it would
// promote to int, and 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
         std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

// As 7 is odd, 256 bytes in a row all differ. Byte 992 is 33 where byte 0 is 1, so a second frame
// that repeats the first one's payload fails.
std::vector<std::uint8_t> counting_image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return image;
}

struct FramingCase {
  std::size_t image_bytes;
  std::size_t frames;
  std::size_t last_payload_bytes;
};

class FrameTileTest : public testing::TestWithParam<FramingCase> {};

TEST_P(FrameTileTest, FramesCarryHeaderPayloadAndTrailer) {
  const FramingCase& c = GetParam();
  const std::uint32_t physical = 1234;
  const std::vector<std::uint8_t> image = counting_image(c.image_bytes);
  const auto framed = frame_tile(physical, image);
  ASSERT_TRUE(framed.has_value());
  // Fatal on purpose: the loop indexes the frames without bounds checks.
  ASSERT_EQ(framed->size(), c.frames * 1024);
  for (std::size_t index = 0; index < c.frames; ++index) {
    SCOPED_TRACE(index);
    const std::size_t at = index * 1024;
    const bool last = index + 1 == c.frames;
    EXPECT_EQ(word_at(*framed, at), index);
    EXPECT_EQ(word_at(*framed, at + 4), physical);
    EXPECT_EQ(word_at(*framed, at + 8), last ? 0x08000000u : 0u);
    EXPECT_EQ(word_at(*framed, at + 12), 0u);
    const std::size_t carried = last ? c.last_payload_bytes : 992;
    for (std::size_t i = 0; i < 992; ++i) {
      // Beyond the carried bytes the payload is zero padding, and the condition keeps the index
      // inside the image.
      const std::uint8_t expected = i < carried ? image[index * 992 + i] : 0;
      ASSERT_EQ((*framed)[at + 16 + i], expected) << "payload byte " << i;
    }
    for (std::size_t i = 1008; i < 1024; ++i) ASSERT_EQ((*framed)[at + i], 0xFF);
  }
}

// 0x4134 is 16692 bytes: 16 full payloads take 15872 and leave 820 for frame 17.
INSTANTIATE_TEST_SUITE_P(EdgeCases, FrameTileTest,
                         testing::Values(FramingCase{1, 1, 1},             // one byte
                                         FramingCase{992, 1, 992},         // one full payload
                                         FramingCase{993, 2, 1},           // one byte more
                                         FramingCase{1984, 2, 992},        // two full payloads
                                         FramingCase{0x4134, 17, 820},     // padded minimum
                                         FramingCase{643 * 992, 643, 992}  // largest accepted
                                         ));

TEST(FrameTile, RefusesAnEmptyImage) {
  const auto framed = frame_tile(3, {});
  ASSERT_FALSE(framed.has_value());
  EXPECT_EQ(framed.error().display(), "invalid device data: cannot frame empty tile image");
}

// The count itself has no cap: one byte beyond 643 full payloads gives 644.
TEST(FrameTile, FrameCountRoundsUp) {
  EXPECT_EQ(frame_count(1), 1u);
  EXPECT_EQ(frame_count(992), 1u);
  EXPECT_EQ(frame_count(993), 2u);
  EXPECT_EQ(frame_count(643 * 992), 643u);
  EXPECT_EQ(frame_count(643 * 992 + 1), 644u);
}

}  // namespace
}  // namespace kiv::driver
