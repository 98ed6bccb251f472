/*
 * Reduces the latencies of a run to order statistics, a mean and a spread, and turns those into
 * rates and readable durations. call_figures() sorts a copy once and reads the minimum,
 * percentiles and maximum from it. The rates divide by the summed latencies, not by elapsed time.
 */
#include "run/call_figures.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace kiv::cli {
namespace {

using std::chrono::nanoseconds;

// The value at rank ceil(per_mille / 1000 * n) of the sorted values, counting ranks from 1.
nanoseconds nearest_rank(const std::vector<nanoseconds>& sorted, std::size_t per_mille) {
  // Adding 999 makes the integer division round up: for 10 calls, 900 gives 9999 / 1000 = rank 9,
  // and 990 gives 10899 / 1000 = rank 10.
  const std::size_t rank = (per_mille * sorted.size() + 999) / 1000;
  // Needs at least one value; call_figures() returns early when there are none.
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

nanoseconds rounded(double ns) {
  return nanoseconds(std::llround(ns));
}

}  // namespace

CallFigures call_figures(std::span<const nanoseconds> latencies) {
  if (latencies.empty()) return {};
  std::vector<nanoseconds> sorted(latencies.begin(), latencies.end());
  std::sort(sorted.begin(), sorted.end());
  CallFigures figures;
  figures.calls = sorted.size();
  figures.min = sorted.front();
  figures.median = nearest_rank(sorted, 500);
  figures.p90 = nearest_rank(sorted, 900);
  figures.p99 = nearest_rank(sorted, 990);
  figures.p99_9 = nearest_rank(sorted, 999);
  figures.max = sorted.back();
  for (const nanoseconds latency : sorted) figures.total += latency;
  const double count = static_cast<double>(sorted.size());
  const double mean = static_cast<double>(figures.total.count()) / count;
  figures.mean = rounded(mean);
  // Two passes: the squares of the differences from the mean, not the difference of two large
  // sums, which loses the small spread of many similar calls.
  if (sorted.size() > 1) {
    double squares = 0;
    for (const nanoseconds latency : sorted) {
      const double difference = static_cast<double>(latency.count()) - mean;
      squares += difference * difference;
    }
    // Latencies of 10 and 14 ns have mean 12 and squares 8, so sqrt(8 / 1) rounds to 3 ns. A
    // single call would divide by 0, hence the guard.
    figures.standard_deviation = rounded(std::sqrt(squares / (count - 1)));
  }
  return figures;
}

double calls_per_second(const CallFigures& figures) {
  const double seconds = std::chrono::duration<double>(figures.total).count();
  return seconds > 0 ? static_cast<double>(figures.calls) / seconds : 0;
}

double bytes_per_second(const CallFigures& figures, std::uint64_t bytes_per_call) {
  return calls_per_second(figures) * static_cast<double>(bytes_per_call);
}

std::string duration_text(nanoseconds duration) {
  const double ns = static_cast<double>(duration.count());
  if (ns < 1e6) return fmt::format("{:.1f} us", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.2f} ms", ns / 1e6);
  return fmt::format("{:.2f} s", ns / 1e9);
}

}  // namespace kiv::cli
