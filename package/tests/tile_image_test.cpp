/*
 * Tests how a tile's segments become one flat byte image: it starts at the lowest segment address,
 * ends at the highest segment end, and is zero wherever no data is given. The applications are
 * built in memory with an unrelated tile beside the tested one, then asked for an image by
 * physical tile number. A capturing log sink, created before the calls it watches, shows that
 * success leaves one trace event and failure none.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "kiv/log/capturing_sink.hpp"
#include "kiv/package/application.hpp"
#include "kiv/testing/package_builder.hpp"

namespace kiv::package {
namespace {

Application with_segments(std::vector<Segment> segments, std::uint32_t physical_tile = 3) {
  Application application;
  // Tile 9 stands first, so a lookup that took the first tile instead of matching physical_tile
  // would give a 4-byte image.
  application.tiles.push_back(
      TileImage{.physical_tile = 9, .segments = {{.address = 0x4C000, .memory_size = 4}}});
  application.tiles.push_back(
      TileImage{.physical_tile = physical_tile, .segments = std::move(segments)});
  return application;
}

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> values) {
  return values;
}

TEST(TileImage, DataThenZerosUpToMemorySizeAndTraceEvent) {
  const log::CapturingSink sink;
  const auto data = testing::pattern_bytes(1, 16);
  const Application application =
      with_segments({{.address = 0x4C000, .memory_size = 64, .data = data}});
  ASSERT_TRUE(application.validate());
  const auto image = application.tile_image(3);
  ASSERT_TRUE(image);
  std::vector<std::uint8_t> expected = data;
  // 16 data bytes in 64 bytes of memory leave 48 zeros at the end.
  expected.resize(64, 0);
  EXPECT_EQ(*image, expected);
  const auto events = sink.find("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::trace);
  EXPECT_EQ(events[0].target, "kiv_package");
  EXPECT_EQ(events[0].field("physical_tile"), "3");
  EXPECT_EQ(events[0].field("load_base"), "0x4c000");
  EXPECT_EQ(events[0].field("image_bytes"), "64");
}

TEST(TileImage, GapsAreZeroAndListOrderDoesNotMatter) {
  std::vector<Segment> segments = {
      {.address = 0x4C100, .memory_size = 0x100, .data = bytes({5, 6, 7, 8})},
      {.address = 0x4C000, .memory_size = 4, .data = bytes({1, 2, 3, 4})}};
  // The image runs from 0x4C000 to 0x4C100 + 0x100 = 0x4C200, so 0x200 bytes, with zeros at
  // 4..0xFF and from 0x104 on.
  std::vector<std::uint8_t> expected(0x200, 0);
  std::copy_n(bytes({1, 2, 3, 4}).begin(), 4, expected.begin());
  std::copy_n(bytes({5, 6, 7, 8}).begin(), 4, expected.begin() + 0x100);
  for (int order = 0; order < 2; ++order) {
    const Application application = with_segments(segments);
    ASSERT_TRUE(application.validate());
    EXPECT_EQ(application.tile_image(3), expected);
    std::reverse(segments.begin(), segments.end());
  }
}

TEST(TileImage, EmptySegmentLowersTheBase) {
  const Application application =
      with_segments({{.address = 0x4C010, .memory_size = 4, .data = bytes({1, 2})},
                     {.address = 0x4C000, .memory_size = 0}});
  // The empty segment moves the base from 0x4C010 down to 0x4C000: the image is 0x4C014 - 0x4C000
  // = 0x14 bytes and the data lands at offset 0x10.
  std::vector<std::uint8_t> expected(0x14, 0);
  expected[0x10] = 1;
  expected[0x11] = 2;
  EXPECT_EQ(application.tile_image(3), expected);

  // Having only an empty segment is a success with no bytes, unlike having no segment at all,
  // which is an error in Failures.
  const Application only_empty = with_segments({{.address = 0x50000, .memory_size = 0}});
  EXPECT_EQ(only_empty.tile_image(3), std::vector<std::uint8_t>{});
}

TEST(TileImage, Failures) {
  struct Case {
    const char* name;
    Application application;
    std::uint32_t tile;
    std::string expected;
  };
  // validate() is not called here, so tile_image itself has to reject the last two: 3 data bytes
  // in 2 of memory, and 0xFFFFFFF0 + 0x20 = 0x100000010, past 32 bits.
  const Case cases[] = {
      {"unknown tile", with_segments({{.address = 0x4C000, .memory_size = 4}}), 4,
       "unknown tile 4"},
      {"no segments", with_segments({}), 3, "tile has no loadable segments"},
      {"unvalidated: data longer than memory",
       with_segments({{.address = 0x4C000, .memory_size = 2, .data = bytes({1, 2, 3})}}), 3,
       "segment at 0x4c000 on tile 3 holds more data than its memory size"},
      {"unvalidated: image beyond 32 bits",
       with_segments(
           {{.address = 0x10, .memory_size = 4}, {.address = 0xFFFFFFF0, .memory_size = 0x20}}),
       3, "segment at 0xfffffff0 on tile 3 ends beyond the 32-bit address space"},
  };
  const log::CapturingSink sink;
  for (const Case& c : cases) {
    const auto image = c.application.tile_image(c.tile);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), PackageError::invalid(c.expected))
        << c.name << ": " << fmt::format("{:?}", image.error());
  }
  EXPECT_TRUE(sink.find("reconstructing tile image").empty());
}

}  // namespace
}  // namespace kiv::package
