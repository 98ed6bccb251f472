// The small histogram of call times `kiv run --repeat` draws on a terminal: the range from the
// fastest call to the p99 in equal bins, and one more bin for the slowest calls above it, each a
// bar scaled to the fullest bin:
//      41.3 us ######################################## 523
//      43.7 us ############                             160
//      ...
//    > 60.2 us #                                        10
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "run/call_figures.hpp"

namespace kiv::cli {

// The histogram's lines, each led by its bin's lower bound; empty without latencies.
std::string latency_histogram(std::span<const std::chrono::nanoseconds> latencies,
                              const CallFigures& figures);

}  // namespace kiv::cli
