/*
 * Sorts a copy of the latencies and reads the figures off it by position; the rates then come from
 * the calls' summed time, not from elapsed time.
 */
#include "call_figures.hpp"

#include <algorithm>
#include <vector>

namespace kiv::cli {
namespace {

// The value at rank ceil(percent / 100 * n) of the sorted values, counting ranks from 1.
std::chrono::nanoseconds nearest_rank(const std::vector<std::chrono::nanoseconds>& sorted,
                                      std::size_t percent) {
  // Adding 99 before the integer division rounds up: the median of 4 values has rank 299 / 100 =
  // 2, and the p99 of 10 has rank 1089 / 100 = 10, the largest.
  const std::size_t rank = (percent * sorted.size() + 99) / 100;
  // Rank 0 would wrap the unsigned index.
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

CallFigures call_figures(std::span<const std::chrono::nanoseconds> latencies) {
  // front(), back() and nearest_rank() need at least one value.
  if (latencies.empty()) return {};
  std::vector<std::chrono::nanoseconds> sorted(latencies.begin(), latencies.end());
  std::sort(sorted.begin(), sorted.end());
  CallFigures figures;
  figures.calls = sorted.size();
  figures.min = sorted.front();
  figures.median = nearest_rank(sorted, 50);
  figures.p99 = nearest_rank(sorted, 99);
  figures.max = sorted.back();
  for (const std::chrono::nanoseconds latency : sorted) figures.total += latency;
  return figures;
}

double calls_per_second(const CallFigures& figures) {
  const double seconds = std::chrono::duration<double>(figures.total).count();
  return seconds > 0 ? static_cast<double>(figures.calls) / seconds : 0;
}

double bytes_per_second(const CallFigures& figures, std::uint64_t bytes_per_call) {
  return calls_per_second(figures) * static_cast<double>(bytes_per_call);
}

}  // namespace kiv::cli
