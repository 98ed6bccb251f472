/*
 * Takes a transport buffer apart in the format the bootloader expects. read_batch walks the 64
 * directory entries with a cursor, since each slot's frames must begin where the previous slot's
 * ended, and read_frames checks one slot and joins its payloads into a tile. Departures are
 * gathered as texts instead of being thrown, and one inside a slot or its directory entry ends the
 * batch. directory_extent and announces_sentinel need the directory alone, so they can be asked
 * before the frames are read; check_streaming_registers is separate and works on registers.
 */
#include "transport_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "device_registers.hpp"

namespace kiv::emulator {

namespace {

// Does no bounds check: the caller makes sure four bytes are there. memcpy allows any alignment
// and gives the host's byte order.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

// Compares whole blocks with memcmp, which stays fast in unoptimised builds too.
std::optional<std::size_t> first_not(std::span<const std::uint8_t> bytes, std::uint8_t fill) {
  constexpr std::size_t kBlock = 4096;
  static const auto blocks = [] {
    std::array<std::array<std::uint8_t, kBlock>, 2> result{};
    result[1].fill(0xFF);
    return result;
  }();
  const std::uint8_t* pattern = fill == 0      ? blocks[0].data()
                                : fill == 0xFF ? blocks[1].data()
                                               : nullptr;
  std::size_t offset = 0;
  if (pattern != nullptr) {
    while (offset < bytes.size()) {
      const std::size_t length = std::min(kBlock, bytes.size() - offset);
      // A differing block stops the loop with offset at its start, and the byte loop below finds
      // the place: for a byte at 5000, the first block passes, the one at 4096 stops, and 5000 is
      // returned.
      if (std::memcmp(bytes.data() + offset, pattern, length) != 0) break;
      offset += length;
    }
  }
  for (; offset < bytes.size(); ++offset) {
    if (bytes[offset] != fill) return offset;
  }
  return std::nullopt;
}

namespace {

// Checks the frames of one slot and appends their payloads to `tile`; false after a violation.
bool read_frames(std::span<const std::uint8_t> frames, std::uint32_t frame_count,
                 const std::string& where, LoadedTile& tile, std::vector<std::string>& violations) {
  // The first frame decides the tile for the slot, so there must be one; read_batch refuses a
  // count of 0 before calling.
  tile.physical_tile = word_at(frames, 4);
  tile.memory.resize(std::size_t{frame_count} * kFramePayload);
  for (std::uint32_t index = 0; index < frame_count; ++index) {
    const auto frame = frames.subspan(std::size_t{index} * kFrameSize, kFrameSize);
    const auto at = [&] { return fmt::format("{} frame {}", where, index); };
    // Only the last frame carries the flag: with 3 frames, 0 and 1 must have flags 0 and frame 2
    // the flag. A single frame is the last one.
    const std::uint32_t expected_flags = index + 1 == frame_count ? kLastFrameFlag : 0;
    if (word_at(frame, 0) != index) {
      violations.push_back(fmt::format("{}: frame index {}", at(), word_at(frame, 0)));
    } else if (word_at(frame, 4) != tile.physical_tile) {
      violations.push_back(fmt::format("{}: names tile {}, the slot's first frame tile {}", at(),
                                       word_at(frame, 4), tile.physical_tile));
    } else if (word_at(frame, 8) != expected_flags) {
      violations.push_back(fmt::format("{}: flags 0x{:x}, expected 0x{:x}", at(), word_at(frame, 8),
                                       expected_flags));
    } else if (word_at(frame, 12) != 0) {
      violations.push_back(
          fmt::format("{}: word at byte 12 is 0x{:x}, not 0", at(), word_at(frame, 12)));
    } else if (first_not(frame.subspan(kFramePayload + 16), 0xFF)) {
      violations.push_back(fmt::format("{}: does not end with 16 bytes of 0xFF", at()));
    } else {
      // The payload is bytes 16 to 1007 of the frame, between the four header words and the 16
      // closing bytes; frame 2 lands at byte 1984 of the tile.
      std::memcpy(tile.memory.data() + std::size_t{index} * kFramePayload, frame.data() + 16,
                  kFramePayload);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Batch read_batch(std::span<const std::uint8_t> transport, std::size_t batch) {
  Batch result;
  auto& violations = result.violations;
  if (transport.size() < kFrameAreaStart) {
    violations.push_back(
        fmt::format("batch {}: transport of {} bytes holds no directory", batch, transport.size()));
    return result;
  }
  // The entries take 64 * 8 = 0x200 bytes, and the rest up to 0x1000 must be 0. A stray byte is
  // recorded but reading goes on, as the frames can still be found.
  if (auto offset = first_not(
          transport.subspan(kTilesPerBatch * 8, kFrameAreaStart - kTilesPerBatch * 8), 0)) {
    violations.push_back(fmt::format("batch {}: byte 0x{:x} between directory and frames is not 0",
                                     batch, *offset + kTilesPerBatch * 8));
  }
  std::size_t cursor = kFrameAreaStart;
  for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
    const std::string where = fmt::format("batch {} slot {}", batch, slot);
    const std::uint32_t start = word_at(transport, slot * 8);
    const std::uint32_t frame_count = word_at(transport, slot * 8 + 4);
    // Slots lie end to end: after a slot 0 of 3 frames at 0x1000, slot 1 must start at 0x1000 + 3
    // * 0x400 = 0x1C00.
    if (start != cursor) {
      violations.push_back(fmt::format("{}: directory entry starts at 0x{:x}, expected 0x{:x}",
                                       where, start, cursor));
      return result;
    }
    if (frame_count == 0 || frame_count > kMaximumFrames) {
      violations.push_back(fmt::format("{}: directory entry has {} frames, expected 1 to {}", where,
                                       frame_count, kMaximumFrames));
      return result;
    }
    const std::size_t length = std::size_t{frame_count} * kFrameSize;
    if (cursor + length > transport.size()) {
      violations.push_back(
          fmt::format("{}: {} frames run past the end of the transport", where, frame_count));
      return result;
    }
    LoadedTile tile;
    if (!read_frames(transport.subspan(cursor, length), frame_count, where, tile, violations)) {
      return result;
    }
    result.tiles.push_back(std::move(tile));
    cursor += length;
  }
  if (auto offset = first_not(transport.subspan(cursor), 0)) {
    violations.push_back(fmt::format("batch {}: byte 0x{:x} after the last frame is not 0", batch,
                                     *offset + cursor));
  }
  return result;
}

std::size_t directory_extent(std::span<const std::uint8_t> directory, std::size_t size) {
  std::size_t extent = kFrameAreaStart;
  // A buffer too small for the whole directory has only the entries it holds.
  const std::size_t entries = std::min<std::size_t>(kTilesPerBatch, directory.size() / 8);
  for (std::size_t slot = 0; slot < entries; ++slot) {
    const std::size_t start = word_at(directory, slot * 8);
    const std::size_t frames = word_at(directory, slot * 8 + 4);
    // The count is capped, so a nonsense entry reaches no more than 643 frames past its start; an
    // entry at 0x1C00 with 2 frames reaches 0x2400.
    extent = std::max(extent, start + std::min<std::size_t>(frames, kMaximumFrames) * kFrameSize);
  }
  return std::min(extent, size);
}

// A well-formed batch starts slot 0 at 0x1000, so the two cannot be confused. Only the first 8
// bytes are looked at, which says nothing of the rest of the buffer.
bool announces_sentinel(std::span<const std::uint8_t> directory) {
  return directory.size() >= 8 && word_at(directory, 0) == 0xFFFFFFFF &&
         word_at(directory, 4) == 0xFFFFFFFF;
}

std::vector<std::string> check_streaming_registers(
    const std::function<std::uint32_t(std::uint32_t)>& read_register, const std::string& when) {
  std::vector<std::string> violations;
  for (std::uint32_t instance = 0; instance < kExchangeWindows; ++instance) {
    const std::uint32_t expected = exchange_window_control(instance < 8 ? 0 : 63);
    // Each register is read once and the value kept, so the text shows the very value that failed.
    // A mismatch does not stop the remaining checks.
    const std::uint32_t value = read_register(exchange_window_address(instance));
    if (value != expected) {
      violations.push_back(
          fmt::format("{}: exchange-block window {} holds 0x{:x}, expected 0x{:x} ({})", when,
                      instance, value, expected, instance < 8 ? "operational" : "parked"));
    }
  }
  if (const std::uint32_t ccsr = read_register(kCcsr); (ccsr & kCcsrStreamingMask) != 0) {
    violations.push_back(
        fmt::format("{}: CCSR holds 0x{:x}, bits 1 and 10 must be clear", when, ccsr));
  }
  if (const std::uint32_t value = read_register(kStreamingConfig); value != kStreamingConfigValue) {
    violations.push_back(
        fmt::format("{}: register 0x3044 holds 0x{:x}, expected 0x800", when, value));
  }
  return violations;
}

}  // namespace kiv::emulator
