#include "autoloader.hpp"

#include <fmt/format.h>

#include "device_registers.hpp"

namespace kiv::emulator {

namespace {

constexpr std::uint32_t kUploadStart = 0x0010013F;
constexpr std::uint32_t kUploadZoneBase = 0x02000000;
constexpr std::uint32_t kTileZoneBase = 0x0209C000;
constexpr std::uint32_t kTileStartLowBits = 0x13F;

}  // namespace

std::optional<std::size_t> Autoloader::poll(Clock::time_point now) {
  const std::uint32_t value = window_.load(kAutoloaderControl);
  if (run_) {
    if (value != run_->start_value) {
      run_.reset();  // the host rewrote the control register
    } else if (run_->finish && now >= *run_->finish) {
      // The count is recorded before the host can see the start finish.
      const std::optional<std::size_t> finished_tiles = run_->tile_count;
      if (finished_tiles) tile_count_.store(*finished_tiles);
      window_.store_if_unchanged(kAutoloaderControl, value, value & ~kAutoloaderBusy);
      run_.reset();
      return finished_tiles;
    } else {
      return std::nullopt;
    }
  }
  if ((value & kAutoloaderBusy) != 0) begin(value, now);
  return std::nullopt;
}

// Checks a start against the two the bootloader installation makes: the upload start, then
// the start that copies the bootloader to the tiles and names their count.
void Autoloader::begin(std::uint32_t value, Clock::time_point now) {
  const std::uint32_t zone = window_.load(kAutoloaderZone);
  Run run{value, std::nullopt, std::nullopt};
  if (delay_) run.finish = now + *delay_;
  if (value == kUploadStart) {
    const std::uint32_t kib = (zone - kUploadZoneBase) >> 10;
    if (kib >= 1 && kib <= 4 && zone == (kUploadZoneBase | kib << 10)) {
      uploaded_kib_ = kib;
    } else {
      uploaded_kib_.reset();
      violations_.add(fmt::format("autoloader upload start with zone register 0x{:x}", zone));
    }
  } else {
    if (!uploaded_kib_) {
      violations_.add(
          fmt::format("autoloader start 0x{:x} without a preceding upload start", value));
    } else if (zone != (kTileZoneBase | *uploaded_kib_)) {
      violations_.add(
          fmt::format("autoloader tile start with zone register 0x{:x}, expected 0x{:x}", zone,
                      kTileZoneBase | *uploaded_kib_));
    }
    if ((value & 0x1FF) != kTileStartLowBits || (value >> 9) > 0x7FF) {
      violations_.add(fmt::format("autoloader tile start value 0x{:x}", value));
    }
    uploaded_kib_.reset();
    run.tile_count = std::size_t{(value >> 9) & 0x7FF} + 1;
  }
  run_ = run;
}

}  // namespace kiv::emulator
