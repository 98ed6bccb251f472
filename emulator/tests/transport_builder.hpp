// Builds transport contents by hand, independently of the driver library's framing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kiv::emulator::testing {

inline void put_word(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// An image of `frames` full payloads whose bytes depend on the tile.
inline std::vector<std::uint8_t> tile_image(std::uint32_t physical, std::size_t frames) {
  std::vector<std::uint8_t> image(frames * 992);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(physical * 31 + i * 7);
  }
  return image;
}

// A tile's physical number and memory image, a whole number of 992-byte payloads.
struct TileLoad {
  std::uint32_t physical;
  std::vector<std::uint8_t> image;
};

// Zeroes `transport` and writes one batch: the directory, then each tile framed in order.
inline void write_batch(std::span<std::uint8_t> transport, const std::vector<TileLoad>& tiles) {
  std::fill(transport.begin(), transport.end(), 0);
  std::size_t cursor = 0x1000;
  for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
    const std::uint32_t physical = tiles[slot].physical;
    const std::vector<std::uint8_t>& image = tiles[slot].image;
    const std::size_t frames = image.size() / 992;
    put_word(transport, slot * 8, static_cast<std::uint32_t>(cursor));
    put_word(transport, slot * 8 + 4, static_cast<std::uint32_t>(frames));
    for (std::size_t index = 0; index < frames; ++index) {
      auto frame = transport.subspan(cursor, 1024);
      put_word(frame, 0, static_cast<std::uint32_t>(index));
      put_word(frame, 4, physical);
      put_word(frame, 8, index + 1 == frames ? 0x08000000 : 0);
      std::memcpy(frame.data() + 16, image.data() + index * 992, 992);
      std::fill(frame.begin() + 1008, frame.end(), 0xFF);
      cursor += 1024;
    }
  }
}

// One batch of the tiles `physical_tiles`, each with tile_image(physical, frames).
inline void write_batch(std::span<std::uint8_t> transport,
                        const std::vector<std::uint32_t>& physical_tiles, std::size_t frames) {
  std::vector<TileLoad> tiles;
  for (const std::uint32_t physical : physical_tiles) {
    tiles.push_back(TileLoad{physical, tile_image(physical, frames)});
  }
  write_batch(transport, tiles);
}

inline std::vector<std::uint32_t> physical_tiles(std::uint32_t first, std::size_t count) {
  std::vector<std::uint32_t> tiles(count);
  for (std::size_t i = 0; i < count; ++i) tiles[i] = first + static_cast<std::uint32_t>(i) * 3;
  return tiles;
}

}  // namespace kiv::emulator::testing
