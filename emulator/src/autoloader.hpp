// The device's hardware autoloader, driven through registers 0x2068 (control, bit 8 busy) and
// 0x206C (zone). The host installs the secondary bootloader with two starts: an upload start
// naming the bootloader's size, then a tile start naming the tile count. Each start stays busy
// for the configured delay; the unit checks both starts against each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "register_window.hpp"
#include "violation_log.hpp"

namespace kiv::emulator {

class Autoloader {
 public:
  using Clock = std::chrono::steady_clock;

  // `delay`: how long each start stays busy; nullopt: it never finishes.
  Autoloader(RegisterWindow& window, ViolationLog& violations,
             std::optional<std::chrono::microseconds> delay)
      : window_(window), violations_(violations), delay_(delay) {}

  // One look at the control register. Returns the tile count when a tile start finished: the
  // bootloader is then on every tile.
  std::optional<std::size_t> poll(Clock::time_point now);

  // Tile count of the last tile start that finished (0 before any).
  std::size_t tile_count() const { return tile_count_.load(); }
  // Whether a start is in progress (the device thread's own view).
  bool running() const { return run_.has_value(); }

 private:
  // One start in progress.
  struct Run {
    std::uint32_t start_value;
    std::optional<Clock::time_point> finish;
    std::optional<std::size_t> tile_count;  // set for a tile start
  };

  void begin(std::uint32_t value, Clock::time_point now);

  RegisterWindow& window_;
  ViolationLog& violations_;
  const std::optional<std::chrono::microseconds> delay_;
  std::optional<Run> run_;
  std::optional<std::uint32_t> uploaded_kib_;  // size named by the last upload start
  std::atomic<std::size_t> tile_count_{0};
};

}  // namespace kiv::emulator
