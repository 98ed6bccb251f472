// The guard that parks the sixteen exchange-block windows (xb::address, xb::control in
// registers.hpp) while tiles are streamed into the device.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "kiv/driver/device.hpp"
#include "kiv/driver/driver_error.hpp"
#include "registers.hpp"

namespace kiv::driver {

// Parks all sixteen windows and clears CCSR bits 1 and 10 for as long as it lives, and puts
// the windows' operational values and the saved CCSR back when released.
class ExchangeBufferGuard {
 public:
  // Stops at the first failing register access; no guard exists then, so nothing is
  // restored. The device must outlive the guard.
  [[nodiscard]] static std::expected<ExchangeBufferGuard, DriverError> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Runs restore_all and ignores its result.
  ~ExchangeBufferGuard();

  // Windows 0 to 7 operational again; windows 8 to 15 and CCSR stay as they are.
  [[nodiscard]] std::expected<void, DriverError> restore_primary() const;
  // Every window operational and CCSR as saved.
  [[nodiscard]] std::expected<void, DriverError> restore_all() const;

 private:
  ExchangeBufferGuard(const Device& device, std::array<std::uint32_t, xb::kInstances> operational,
                      std::uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}
  [[nodiscard]] std::expected<void, DriverError> restore_windows(std::uint32_t count) const;

  const Device* device_;  // null once moved from
  std::array<std::uint32_t, xb::kInstances> operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace kiv::driver
