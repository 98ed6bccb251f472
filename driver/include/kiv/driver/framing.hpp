// The transport format shared with the secondary bootloader: tile images cut into 1024-byte
// frames, batches of 64 framed tiles behind a directory, and the all-0xFF execute sentinel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFramePayloadBytes = 992;
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kFrameTrailerBytes = 16;  // 0xFF bytes closing every frame
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;

// Tile address of every image's first byte.
inline constexpr std::uint32_t kImageBaseAddress = 0x4C010;
// Shorter images are padded with zeros, so every tile gets at least 17 frames.
inline constexpr std::size_t kMinimumImageBytes = 0x4134;
// The most frames the secondary bootloader accepts; an image ends by 0xE7BB0.
inline constexpr std::size_t kMaximumTileFrames = 643;

inline constexpr std::size_t kTilesPerBatch = 64;
inline constexpr std::size_t kDirectoryEntryBytes = 8;
inline constexpr std::size_t kFrameAreaOffset = 0x1000;
inline constexpr std::size_t kTransportBytes = 0x2842000;

// Frames needed for an image of `image_bytes` bytes.
constexpr std::size_t frame_count(std::size_t image_bytes) {
  return (image_bytes + kFramePayloadBytes - 1) / kFramePayloadBytes;
}

// The framed tile: frame k carries image bytes from k × 992 on, behind a header of frame
// index, physical tile number, last-frame flag and a zero word.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

}  // namespace kiv::driver
