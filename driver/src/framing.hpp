// The transport format shared with the secondary bootloader: tile images cut into 1024-byte
// frames, batches of 64 framed tiles behind a directory, and the all-0xFF execute sentinel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kiv/driver/driver_error.hpp"
#include "kiv/package/device_facts.hpp"

namespace kiv::driver {

// The secondary loader's limits, shared with the package's device check: tile images from
// 0x4C010 on, frames of 992 image bytes, at most 643 frames a tile, 64 tiles a batch.
using package::frame_count;
using package::kFramePayloadBytes;
using package::kImageBaseAddress;
using package::kMaximumTileFrames;
using package::kTilesPerBatch;

inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kFrameTrailerBytes = 16;  // 0xFF bytes closing every frame
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
static_assert(kFrameHeaderBytes + kFramePayloadBytes + kFrameTrailerBytes == kFrameBytes);

// Shorter images are padded with zeros, so every tile gets at least 17 frames.
inline constexpr std::size_t kMinimumImageBytes = 0x4134;

inline constexpr std::size_t kDirectoryEntryBytes = 8;
inline constexpr std::size_t kFrameAreaOffset = 0x1000;
inline constexpr std::size_t kTransportBytes = 0x2842000;
// A batch of the largest images fits the transport, so a tile the frame limit lets through
// never meets "tile batch exceeds transport".
static_assert(kFrameAreaOffset + kTilesPerBatch * kMaximumTileFrames * kFrameBytes <=
              kTransportBytes);

// The framed tile: frame k carries image bytes from k × 992 on, behind a header of frame
// index, physical tile number, last-frame flag and a zero word.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

}  // namespace kiv::driver
