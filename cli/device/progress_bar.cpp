/*
 * Draws a progress line on stderr, each drawing overwriting the last through a carriage return
 * until the finished one adds a newline. Whether stderr is a terminal is decided once, at
 * construction; if not, show does nothing.
 */
#include "device/progress_bar.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace kiv::cli {
namespace {

constexpr std::size_t kWidth = 40;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

ProgressBar::ProgressBar(std::string label, std::string unit)
    : label_(std::move(label)), unit_(std::move(unit)), terminal_(isatty(STDERR_FILENO) == 1) {}

void ProgressBar::show(std::size_t done, std::size_t total) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool finished = done >= total;
  // The finished state skips the interval test, so the full bar is drawn however soon it follows.
  if (!finished && now - last_drawn_ < kRedrawInterval) return;
  last_drawn_ = now;
  // With 3 of 8 done, 3 * 40 / 8 fills 15 cells and leaves 25 dashes. A total of zero counts as
  // finished, so it never reaches the division.
  const std::size_t filled = finished ? kWidth : done * kWidth / total;
  const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '-');
  std::fputs(
      fmt::format("\r{} [{}] {}/{} {}{}", label_, bar, done, total, unit_, finished ? "\n" : "")
          .c_str(),
      stderr);
  std::fflush(stderr);
}

}  // namespace kiv::cli
