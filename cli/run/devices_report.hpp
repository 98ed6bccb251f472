// What `kiv run --devices` prints about its calls (with --repeat or --json): the setup times,
// each device's figures, the totals and, for runs of several inputs, which device answered each.
//
// Text:
//   graph: 1000 call(s) over 2 device(s) after 3 warm-up call(s) on each, 256 input bytes and
//   256 output bytes each
//   setup: open 1.20 ms, load 35.10 ms
//   device 0 /dev/kiv0: 500 call(s), 0 failure(s), busy 250.1 ms
//   device 1 /dev/kiv1: 500 call(s), 1 failure(s), busy 260.0 ms, left the pool: ...
//   total: 1000 call(s) in 260.2 ms, 3843 calls/s, 1.97 MB/s of input and output
// The JSON form (schemas/run-devices.schema.json) holds the same in nanoseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/pool/pool_figures.hpp"

namespace kiv::cli {

// Which device answered an input, and where its answer went.
struct InputAnswer {
  std::string input;                  // the input file
  std::optional<std::string> output;  // the answer file; none for a call that failed
  std::optional<std::size_t> device;  // none for a call that failed
};

struct DevicesRun {
  std::string call;
  std::size_t requested_calls = 0;
  std::size_t warmup_calls_per_device = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::chrono::nanoseconds open{};
  std::chrono::nanoseconds load{};
  // Of the counted calls: each device's, and the time from the first one's start to the last
  // one's answer.
  std::vector<pool::DeviceFigures> devices;
  std::chrono::nanoseconds elapsed{};
  std::vector<InputAnswer> answers;  // for a run of input files, in their order
};

// The counted calls' figures: what `after` holds beyond `before` (the figures after the
// warm-up calls).
std::vector<pool::DeviceFigures> counted_figures(const pool::PoolFigures& before,
                                                 const pool::PoolFigures& after);

std::string devices_text(const DevicesRun& run);
// One JSON object and a newline.
std::string devices_json(const DevicesRun& run);

}  // namespace kiv::cli
