// The histogram of kiv run --repeat: bins from the fastest call to the p99, the slower calls in
// one bin above, bars scaled to the fullest bin.
#include "run/latency_histogram.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::cli {
namespace {

using ns = std::chrono::nanoseconds;

const std::string kFull(40, '#');
const std::string kEmpty(40, ' ');

TEST(LatencyHistogram, BinsUpToTheP99AndOneAbove) {
  std::vector<ns> two_slow(198, ns(1000));
  two_slow.insert(two_slow.end(), {ns(5000), ns(5000)});
  const struct {
    const char* name;
    std::vector<ns> latencies;
    std::string text;
  } cases[] = {
      {"none", {}, ""},
      // A single value: one bin, not eight empty ones a nanosecond apart.
      {"equal", std::vector<ns>(5, ns(41'300)), "     41.3 us " + kFull + " 5\n"},
      // 1000..9000 ns in eight bins of 1001 ns; the p99 is the slowest call, so none lie above.
      {"spread",
       {ns(9000), ns(1000), ns(2000), ns(1000)},
       "      1.0 us " + kFull + " 3\n" +                                           //
           "      2.0 us " + kEmpty + " 0\n" + "      3.0 us " + kEmpty + " 0\n" +  //
           "      4.0 us " + kEmpty + " 0\n" + "      5.0 us " + kEmpty + " 0\n" +  //
           "      6.0 us " + kEmpty + " 0\n" + "      7.0 us " + kEmpty + " 0\n" +  //
           "      8.0 us " + std::string(14, '#') + std::string(26, ' ') + " 1\n"},
      // 200 calls: the p99 is the 198th, so the two slowest lie above it; a bar is never
      // rounded away.
      {"above", two_slow,
       "      1.0 us " + kFull + " 198\n" + "    > 1.0 us #" + std::string(39, ' ') + " 2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latency_histogram(c.latencies, call_figures(c.latencies)), c.text) << c.name;
  }
}

}  // namespace
}  // namespace kiv::cli
