// Configuration window registers used by device access (byte offsets into the window).
#pragma once

#include <cstdint>

namespace kiv::driver::registers {

// Configuration register whose bits 1 and 10 are cleared while exchange-block windows are
// parked.
inline constexpr std::uint32_t kCcsr = 0x2000;
// Autoloader control; bit 8 reads as set while the hardware autoloader is busy.
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
// The two HSP synchronization control registers. 0x302C is the HSP mark register.
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHsp3030 = 0x3030;
// Configuration register the host session sets to 0x800 at start-up and before attaching
// each host page.
inline constexpr std::uint32_t kStreamingConfig = 0x3044;
inline constexpr std::uint32_t kStreamingConfigValue = 0x800;

}  // namespace kiv::driver::registers
