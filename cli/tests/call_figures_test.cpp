// Latency figures of kiv run --repeat: nearest-rank percentiles, mean and standard deviation
// over unsorted latencies.
#include "run/call_figures.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::cli {
namespace {

using std::chrono::nanoseconds;
using ns = nanoseconds;

std::vector<nanoseconds> counting(int from, int to) {
  std::vector<nanoseconds> latencies;
  for (int k = to; k >= from; --k) latencies.emplace_back(k);  // descending: sorting shows
  return latencies;
}

TEST(CallFigures, NearestRankOverAnyOrder) {
  const struct {
    std::vector<nanoseconds> latencies;
    CallFigures figures;
  } cases[] = {
      // calls, min, mean, median, p90, p99, p99.9, max, standard deviation, total
      {{}, {}},
      {{ns(7)}, {1, ns(7), ns(7), ns(7), ns(7), ns(7), ns(7), ns(7), ns(0), ns(7)}},
      // Even count: the lower median; the mean 2.5 rounds away from zero.
      {{ns(4), ns(1)}, {2, ns(1), ns(3), ns(1), ns(4), ns(4), ns(4), ns(4), ns(2), ns(5)}},
      // The sample standard deviation of 1..n is sqrt(n (n + 1) / 12).
      {counting(1, 100),
       {100, ns(1), ns(51), ns(50), ns(90), ns(99), ns(100), ns(100), ns(29), ns(5050)}},
      // 101 calls: rank ceil(50.5) = 51 for the median, ceil(90.9) = 91 for p90, ceil(99.99) =
      // 100 for p99, ceil(100.899) = 101 for p99.9.
      {counting(1, 101),
       {101, ns(1), ns(51), ns(51), ns(91), ns(100), ns(101), ns(101), ns(29), ns(5151)}},
      {counting(1, 1000),
       {1000, ns(1), ns(501), ns(500), ns(900), ns(990), ns(999), ns(1000), ns(289), ns(500500)}},
      // Many equal calls around a large value: no spread appears from rounding.
      {std::vector<nanoseconds>(5000, ns(1'000'000'007)),
       {5000, ns(1'000'000'007), ns(1'000'000'007), ns(1'000'000'007), ns(1'000'000'007),
        ns(1'000'000'007), ns(1'000'000'007), ns(1'000'000'007), ns(0), ns(5'000'000'035'000)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_figures(c.latencies), c.figures) << c.latencies.size();
  }
}

TEST(CallFigures, ThroughputPerSecondOfCallTime) {
  const CallFigures figures =
      call_figures(std::vector<nanoseconds>(4, std::chrono::milliseconds(250)));
  EXPECT_DOUBLE_EQ(calls_per_second(figures), 4.0);
  EXPECT_DOUBLE_EQ(bytes_per_second(figures, 512), 2048.0);
  EXPECT_DOUBLE_EQ(calls_per_second(CallFigures{}), 0.0);
}

}  // namespace
}  // namespace kiv::cli
