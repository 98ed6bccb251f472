// Latency and throughput figures of a run of host calls (kiv run --repeat).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kiv::cli {

struct CallFigures {
  std::size_t calls = 0;
  // Per call. Percentiles by the nearest-rank method: the value at rank ceil(p / 100 * calls)
  // of the sorted times, so each is a time some call took; the median is the lower one of an
  // even count. The mean and the (sample) standard deviation are rounded to the nanosecond.
  std::chrono::nanoseconds min{};
  std::chrono::nanoseconds mean{};
  std::chrono::nanoseconds median{};
  std::chrono::nanoseconds p90{};
  std::chrono::nanoseconds p99{};
  std::chrono::nanoseconds p99_9{};
  std::chrono::nanoseconds max{};
  std::chrono::nanoseconds standard_deviation{};  // 0 for fewer than two calls
  std::chrono::nanoseconds total{};               // the sum of the calls' times
  friend bool operator==(const CallFigures&, const CallFigures&) = default;
};

// The figures of `latencies` (one per call, in any order); all zero when there are none.
CallFigures call_figures(std::span<const std::chrono::nanoseconds> latencies);

// Calls, and input and output bytes moved, per second of the calls' total time (0 when it is 0).
double calls_per_second(const CallFigures& figures);
double bytes_per_second(const CallFigures& figures, std::uint64_t bytes_per_call);

// "41.3 us", "2.51 ms", "1.20 s".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace kiv::cli
