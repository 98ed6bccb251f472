/*
 * Draws counted call times as text bars: it sizes the bins from the figures' min and p99, counts
 * each latency into one, then scales the bars to the fullest. The figures must come from the same
 * latencies, because a time below min would give a negative index.
 */
#include "run/latency_histogram.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

namespace kiv::cli {
namespace {

using std::chrono::nanoseconds;

constexpr std::size_t kBins = 8;
constexpr std::size_t kBarWidth = 40;

}  // namespace

std::string latency_histogram(std::span<const nanoseconds> latencies, const CallFigures& figures) {
  if (latencies.empty()) return {};
  // Up to kBins bins of at least a nanosecond, from the fastest call up to the p99; the slower
  // calls go into one more bin above it.
  const std::int64_t low = figures.min.count();
  // The 1 makes p99 itself fall inside and keeps the range from being 0 when min equals p99.
  const std::int64_t range = figures.p99.count() - low + 1;
  const std::int64_t bins = std::min<std::int64_t>(range, kBins);
  // Rounded up so the bins cover the range: 20 ns over 8 bins gives width 3, and p99 at offset 19
  // lands in bin 6.
  const std::int64_t width = (range + bins - 1) / bins;
  std::array<std::size_t, kBins + 1> counts{};
  for (const nanoseconds latency : latencies) {
    const std::int64_t bin = latency > figures.p99 ? bins : (latency.count() - low) / width;
    ++counts[static_cast<std::size_t>(bin)];
  }
  const std::size_t fullest = *std::ranges::max_element(counts);
  std::string text;
  const auto line = [&](const std::string& label, std::size_t count) {
    // Rounding up gives a single call among 523 one mark, while a count of 0 gets none.
    const std::size_t bar = (count * kBarWidth + fullest - 1) / fullest;
    fmt::format_to(std::back_inserter(text), "{:>12} {:<{}} {}\n", label, std::string(bar, '#'),
                   kBarWidth, count);
  };
  for (std::int64_t bin = 0; bin < bins; ++bin) {
    line(duration_text(nanoseconds(low + bin * width)), counts[static_cast<std::size_t>(bin)]);
  }
  const std::size_t above = counts[static_cast<std::size_t>(bins)];
  if (above != 0) line("> " + duration_text(figures.p99), above);
  return text;
}

}  // namespace kiv::cli
