// What `kiv run` prints about its calls (with --repeat or --json): the setup times, the figures
// of the calls it counted, and their times one per line for --samples.
//
// Text:
//   graph: 1000 call(s) after 3 warm-up call(s), 256 input bytes and 256 output bytes each
//   setup: open 1.20 ms, load 35.10 ms, session start 210.0 us
//   latency: min 41.3 us, mean 45.0 us, max 120.5 us, standard deviation 5.1 us
//   percentiles: median 44.1 us, p90 48.0 us, p99 60.2 us, p99.9 80.0 us
//   throughput: 22000 calls/s, 11.26 MB/s of input and output
// A run a signal stopped says "120 of 1000 call(s)"; without a counted call it ends after the
// setup line. The JSON form (schemas/run.schema.json) holds the same in nanoseconds, and names
// the device that answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "run/call_figures.hpp"

namespace kiv::cli {

struct SetupTimes {
  std::chrono::nanoseconds open{};           // open, reset and configure the device
  std::chrono::nanoseconds load{};           // load the application
  std::chrono::nanoseconds session_start{};  // start the host-exchange session
};

struct RepeatRun {
  std::string device;                      // the node of the device that answered
  std::optional<std::string> pci_address;  // its PCI address, where sysfs tells it
  std::string call;
  std::size_t requested_calls = 0;
  std::size_t warmup_calls = 0;  // made, not counted
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  SetupTimes setup;
  std::span<const std::chrono::nanoseconds> latencies;  // of the counted calls, in order
};

std::string repeat_text(const RepeatRun& run, const CallFigures& figures);
// One JSON object and a newline.
std::string repeat_json(const RepeatRun& run, const CallFigures& figures);
// Each counted call's time in nanoseconds, one per line, in call order.
std::string samples_text(std::span<const std::chrono::nanoseconds> latencies);

}  // namespace kiv::cli
