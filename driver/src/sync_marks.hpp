// Timing of the HSP mark and autoloader waits (Device::wait_mark, Device::wait_autoloader).
// A mark is 16 bits; only the low 16 bits of an HSP register count when it is read.
#pragma once

#include <chrono>
#include <cstdint>

#include "kiv/package/device_facts.hpp"

namespace kiv::driver {

using package::kMaxMark;
inline constexpr std::uint32_t kMarkMask = 0xFFFF;

// Both waits read their register against a monotonic deadline, paced by WaitPacing.
// Deadline of every mark wait and of each autoloader wait.
inline constexpr std::chrono::seconds kMarkTimeout{10};
inline constexpr std::chrono::seconds kAutoloaderTimeout{2};

}  // namespace kiv::driver
