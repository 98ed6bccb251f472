// Application::tile_image: one tile's contiguous memory image from its lowest segment on.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kiv/log/log.hpp"
#include "kiv/package/application.hpp"

namespace kiv::package {

// Works in two passes: the first checks the segments and finds the image's length, the second
// copies their data. Where segments overlap, the one later in the list wins.
std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& image) {
    return image.physical_tile == physical_tile;
  });
  if (tile == tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }
  // Segments may be listed in any order, so the base is searched for; the empty check above makes
  // dereferencing the result valid.
  const std::uint32_t load_base =
      std::min_element(tile->segments.begin(), tile->segments.end(),
                       [](const Segment& a, const Segment& b) { return a.address < b.address; })
          ->address;

  // A validated package passes both checks below; an unvalidated one is refused rather than
  // written past the image or sized by a wrapped sum.
  std::uint32_t length = 0;
  for (const Segment& segment : tile->segments) {
    // Cannot wrap, as load_base is the lowest address.
    const std::uint32_t offset = segment.address - load_base;
    if (segment.data.size() > segment.memory_size) {
      return std::unexpected(PackageError::invalid(
          fmt::format("segment at 0x{:x} on tile {} holds more data than its memory size",
                      segment.address, physical_tile)));
    }
    // Subtracting on the right keeps the test itself from wrapping, and passing it keeps the sum
    // below within 32 bits.
    if (segment.memory_size > UINT32_MAX - offset) {
      return std::unexpected(PackageError::invalid(
          fmt::format("segment at 0x{:x} on tile {} ends beyond the 32-bit address space",
                      segment.address, physical_tile)));
    }
    // With a base of 0x1000, segments at 0x1000 of 0x20 bytes and at 0x1040 of 0x10 bytes give a
    // length of 0x50.
    length = std::max(length, offset + segment.memory_size);
  }

  // Starts zeroed, so gaps between segments and memory beyond a segment's data read as zero.
  std::vector<std::uint8_t> image(length);
  log::trace("kiv_package", "reconstructing tile image", log::field("physical_tile", physical_tile),
             log::field("load_base", log::Hex{load_base}), log::field("image_bytes", length));
  for (const Segment& segment : tile->segments) {
    if (!segment.data.empty()) {
      std::memcpy(image.data() + (segment.address - load_base), segment.data.data(),
                  segment.data.size());
    }
  }
  return image;
}

}  // namespace kiv::package
