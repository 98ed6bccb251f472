// A progress line on stderr for long steps, redrawn in place
// ("loading [#####-----] 640/2048 tiles"), only when stderr is a terminal: nothing goes to a
// pipe or a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kiv::cli {

class ProgressBar {
 public:
  // "LABEL [...] done/total UNIT".
  ProgressBar(std::string label, std::string unit);

  // Redraws the line at most every 100 ms, and always when `done` reaches `total` (then ends
  // it with a newline).
  void show(std::size_t done, std::size_t total);

 private:
  std::string label_;
  std::string unit_;
  bool terminal_;
  std::chrono::steady_clock::time_point last_drawn_{};
};

}  // namespace kiv::cli
