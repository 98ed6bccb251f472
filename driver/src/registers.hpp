// The register map of the configuration window: every register offset the driver uses (byte
// offsets into the window) and the encoding of every field it writes or reads there.
//
// The emulated device keeps its own, independent reading of the same registers
// (emulator/src/device_registers.hpp) on purpose, so that it checks the driver against the
// protocol instead of repeating the driver's constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kiv/package/device_facts.hpp"

namespace kiv::driver {

// Size of the configuration register window mapped from offset 0 of the node; registers are
// 32-bit words at 4-byte-aligned offsets below it.
using package::kConfigWindowSize;

namespace registers {

// --- CCSR ---
inline constexpr std::uint32_t kCcsr = 0x2000;
// Bits 1 and 10, cleared while the exchange-block windows are parked.
inline constexpr std::uint32_t kCcsrParkedBits = 0x402;

// --- Hardware autoloader ---
// Control: bit 8 reads as set while the autoloader is busy; writing it starts the autoloader.
// A start carries the last data word's index (low 6 bits, the load pointer) and, from bit 9
// on, 0x800 for the first start or the tile count minus one for the second.
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kAutoloaderStart = 0x100;
inline constexpr std::uint32_t kAutoloaderLoadPointerMask = 0x3F;
inline constexpr std::uint32_t kAutoloaderCountShift = 9;
inline constexpr std::uint32_t kAutoloaderFirstCount = 0x800;
// Zone: written before each start; the image size in KiB is ORed in, shifted left by 10 for
// the first start and unshifted for the second.
inline constexpr std::uint32_t kAutoloaderZone = 0x206C;
inline constexpr std::uint32_t kAutoloaderFirstZone = 0x02000000;
inline constexpr std::uint32_t kAutoloaderFirstZoneSizeShift = 10;
inline constexpr std::uint32_t kAutoloaderSecondZone = 0x0209C000;
// Data: the bootloader image, one little-endian word per write.
inline constexpr std::uint32_t kAutoloaderData = 0x2070;

// --- HSP synchronization control registers ---
// The mark register (Device::set_mark): the loader hands each batch over on it, and mark 1 on
// it starts the device program's session.
inline constexpr std::uint32_t kMarkRegister = 0x302C;
// The host sync register: the host session acknowledges on it and the device program answers
// by clearing it.
inline constexpr std::uint32_t kHostSyncRegister = 0x3030;

// --- Streaming configuration ---
// Set to 0x800 by the loader before it streams tiles, and by the host session at start-up and
// before it attaches each host page.
inline constexpr std::uint32_t kStreamingConfig = 0x3044;
inline constexpr std::uint32_t kStreamingConfigValue = 0x800;

}  // namespace registers

// --- Exchange-block windows ---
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
}  // namespace kiv::driver
