// Register offsets and values of the emulated device's configuration window, as the device
// sees them. Kept apart from the driver library on purpose: the emulator checks the driver
// against its own reading of the protocol. A register both maps name has the same name in each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::emulator {

inline constexpr std::size_t kWindowSize = 0x80000;

inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderZone = 0x206C;
inline constexpr std::uint32_t kMarkRegister = 0x302C;
inline constexpr std::uint32_t kHostSyncRegister = 0x3030;
inline constexpr std::uint32_t kStreamingConfig = 0x3044;

inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kStreamingConfigValue = 0x800;
// The host acknowledges on 0x3030 by writing 1. The device program claims it by setting the
// register's upper half, which the host does not read, and answers by clearing the register.
inline constexpr std::uint32_t kHostAcknowledgement = 1;
inline constexpr std::uint32_t kHostSyncClaimed = 0x10001;
// CCSR bits that must be clear while the secondary bootloader streams.
inline constexpr std::uint32_t kCcsrStreamingMask = 0x402;

inline constexpr std::uint32_t kExchangeWindows = 16;

// Control register offset of exchange-block window `instance` (0 to 15).
constexpr std::uint32_t exchange_window_address(std::uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

// Control value of an exchange-block window for `request_id` (low six bits used).
constexpr std::uint32_t exchange_window_control(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3F;
  return 0x2 | id << 3 | id << 9 | id << 15 | id << 21;
}

}  // namespace kiv::emulator
