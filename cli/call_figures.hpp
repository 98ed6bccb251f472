// Latency and throughput figures of a run of host calls (kiv run --repeat).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv::cli {

struct CallFigures {
  std::size_t calls = 0;
  // Per call, by the nearest-rank method: the median is the lower one of an even count.
  std::chrono::nanoseconds min{};
  std::chrono::nanoseconds median{};
  std::chrono::nanoseconds p99{};
  std::chrono::nanoseconds max{};
  std::chrono::nanoseconds total{};  // the sum of the calls' times
  friend bool operator==(const CallFigures&, const CallFigures&) = default;
};

// The figures of `latencies` (one per call, in any order); all zero when there are none.
CallFigures call_figures(std::span<const std::chrono::nanoseconds> latencies);

// Calls, and input and output bytes moved, per second of the calls' total time (0 when it is 0).
double calls_per_second(const CallFigures& figures);
double bytes_per_second(const CallFigures& figures, std::uint64_t bytes_per_call);

}  // namespace kiv::cli
