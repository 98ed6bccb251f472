// The sixteen exchange-block windows and the guard that parks them while tiles are streamed
// into the device.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "kiv/driver/device.hpp"
#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {
namespace xb {

inline constexpr std::uint32_t kInstances = 16;
// Request id every window holds while parked.
inline constexpr std::uint32_t kParkedRequestId = 63;

// Offset of the control register of window `instance` (0 to 15).
constexpr std::uint32_t address(std::uint32_t instance) {
  const std::uint32_t base = instance < 8 ? 0x5404 : 0x1B804 - 8 * 0x400;
  return base + instance * 0x400;
}

// Control value carrying the low six bits of `request_id` in each of its four request
// fields (bits 3, 9, 15 and 21 on), with bit 1 always set.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3F;
  std::uint32_t value = 0x2;
  for (const std::uint32_t shift : {3u, 9u, 15u, 21u}) value |= id << shift;
  return value;
}

}  // namespace xb

// Parks all sixteen windows and clears CCSR bits 1 and 10 for as long as it lives, and puts
// the windows' operational values and the saved CCSR back when released.
class ExchangeBufferGuard {
 public:
  // Stops at the first failing register access; no guard exists then, so nothing is
  // restored. The device must outlive the guard.
  static std::expected<ExchangeBufferGuard, DriverError> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Runs restore_all and ignores its result.
  ~ExchangeBufferGuard();

  // Windows 0 to 7 operational again; windows 8 to 15 and CCSR stay as they are.
  std::expected<void, DriverError> restore_primary() const;
  // Every window operational and CCSR as saved.
  std::expected<void, DriverError> restore_all() const;

 private:
  ExchangeBufferGuard(const Device& device, std::array<std::uint32_t, xb::kInstances> operational,
                      std::uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}
  std::expected<void, DriverError> restore_windows(std::uint32_t count) const;

  const Device* device_;  // null once moved from
  std::array<std::uint32_t, xb::kInstances> operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace kiv::driver
