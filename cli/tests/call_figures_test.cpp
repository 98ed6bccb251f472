// Latency figures of kiv run --repeat: nearest-rank percentiles over unsorted latencies.
#include "call_figures.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::cli {
namespace {

using std::chrono::nanoseconds;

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
      {{}, {}},
      {{nanoseconds(7)},
       {1, nanoseconds(7), nanoseconds(7), nanoseconds(7), nanoseconds(7), nanoseconds(7)}},
      // Even count: the lower median.
      {{nanoseconds(4), nanoseconds(1)},
       {2, nanoseconds(1), nanoseconds(1), nanoseconds(4), nanoseconds(4), nanoseconds(5)}},
      {counting(1, 100),
       {100, nanoseconds(1), nanoseconds(50), nanoseconds(99), nanoseconds(100),
        nanoseconds(5050)}},
      // 101 calls: rank ceil(99.99) = 100 for p99, ceil(50.5) = 51 for the median.
      {counting(1, 101),
       {101, nanoseconds(1), nanoseconds(51), nanoseconds(100), nanoseconds(101),
        nanoseconds(5151)}},
      {counting(1, 1000),
       {1000, nanoseconds(1), nanoseconds(500), nanoseconds(990), nanoseconds(1000),
        nanoseconds(500500)}},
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
