// Facts of the device that a package must fit and the driver refuses against: the secondary
// loader's batches and tile images, the HSP marks, the host buffers the kernel driver attaches
// and the configuration window.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::package {

// Tiles are loaded in batches of 64, 64 to 2048 tiles in all.
inline constexpr std::size_t kTilesPerBatch = 64;
inline constexpr std::size_t kLargestTileCount = 2048;

// The secondary loader takes every tile image from tile address 0x4C010 on, in frames of 992
// image bytes, at most 643 of them: an image ends by 0xE7BB0.
inline constexpr std::uint32_t kImageBaseAddress = 0x4C010;
inline constexpr std::size_t kFramePayloadBytes = 992;
inline constexpr std::size_t kMaximumTileFrames = 643;

// Frames needed for an image of `image_bytes` bytes.
constexpr std::size_t frame_count(std::size_t image_bytes) {
  return (image_bytes + kFramePayloadBytes - 1) / kFramePayloadBytes;
}

// An HSP mark is 16 bits.
inline constexpr std::uint32_t kMaxMark = 0xFFFF;

// The kernel driver attaches host buffers of 1 byte to 4 GiB - 1; every host page is one.
inline constexpr std::uint64_t kMaxHostBufferBytes = 0xFFFFFFFF;

// The configuration register window: 32-bit registers at 4-byte-aligned offsets below it.
inline constexpr std::size_t kConfigWindowSize = 0x80000;

}  // namespace kiv::package
