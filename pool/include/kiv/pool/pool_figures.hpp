// What a device pool has done: per device and in total.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/pool/pool_error.hpp"

namespace kiv::pool {

struct DeviceFigures {
  std::string device;                     // its node
  bool in_pool = true;                    // false once it failed and left the pool
  std::optional<PoolError> left_because;  // the failure that took it out of the pool
  std::uint64_t calls = 0;                // calls it answered
  std::uint64_t failures = 0;             // calls that failed on it
  std::chrono::nanoseconds busy{0};       // time spent in calls, answered or failed
};

struct PoolFigures {
  std::vector<DeviceFigures> devices;  // in the pool's order
  std::uint64_t calls = 0;             // answered, over every device
  std::uint64_t failures = 0;
  // From the start of the first call to the end of the last, over every device.
  std::chrono::nanoseconds elapsed{0};

  // Calls answered per second of `elapsed`; 0 before any call ended.
  double calls_per_second() const {
    return elapsed.count() > 0
               ? static_cast<double>(calls) * 1e9 / static_cast<double>(elapsed.count())
               : 0.0;
  }
};

}  // namespace kiv::pool
