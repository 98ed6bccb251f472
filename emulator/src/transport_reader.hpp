// What the secondary bootloader reads from the transport: a batch of framed tiles behind a
// 64-entry directory, or the all-0xFF execute sentinel. Every departure from the format is
// returned as a violation text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::emulator {

inline constexpr std::size_t kTransportSize = 0x2842000;
inline constexpr std::size_t kTilesPerBatch = 64;
inline constexpr std::size_t kFrameSize = 1024;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::size_t kFrameAreaStart = 0x1000;
inline constexpr std::uint32_t kMaximumFrames = 643;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::uint32_t kImageBase = 0x4C010;

// One tile's memory from the image base on: the payloads of its frames, in order.
struct LoadedTile {
  std::uint32_t physical_tile;
  std::vector<std::uint8_t> memory;
};

struct Batch {
  std::vector<LoadedTile> tiles;
  std::vector<std::string> violations;
};

// Reads batch number `batch` from `transport` (which may be a prefix of the whole transport:
// bytes after the last frame are checked up to its end). Tiles of slots read before a broken
// directory entry are still returned.
Batch read_batch(std::span<const std::uint8_t> transport, std::size_t batch);

// Offset of the first byte in `bytes` that differs from `fill` (0 or 0xFF), if any.
std::optional<std::size_t> first_not(std::span<const std::uint8_t> bytes, std::uint8_t fill);

// How far into a transport of `size` bytes the entries of `directory` (its first 0x1000
// bytes) reach: at least to the frame area, at most `size`.
std::size_t directory_extent(std::span<const std::uint8_t> directory, std::size_t size);

// Whether the directory's first entry announces the execute sentinel (both words 0xFFFFFFFF).
bool announces_sentinel(std::span<const std::uint8_t> directory);

// Checks the registers the bootloader relies on while it streams: exchange-block windows 0 to
// 7 operational, 8 to 15 parked, CCSR bits 1 and 10 clear, register 0x3044 holding 0x800.
// `when` names the moment in each violation ("batch 2").
std::vector<std::string> check_streaming_registers(
    const std::function<std::uint32_t(std::uint32_t)>& read_register, const std::string& when);

}  // namespace kiv::emulator
