/*
 * Formats a finished run as text or as JSON, and its raw times as plain lines. The two report
 * functions take their statistics from the CallFigures passed in, and the setup times, sizes and
 * requested count from the RepeatRun, so both arguments must describe the same run. They differ
 * when no call was counted: the text stops early, while the JSON keeps its keys. Nothing is
 * written out here; each function returns a string.
 */
#include "run/repeat_report.hpp"

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kiv::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kRunJsonFormat = 1;

// Both directions count towards throughput: 256 bytes in and 256 out make 512 a call.
std::uint64_t bytes_per_call(const RepeatRun& run) {
  return run.input_bytes + run.output_bytes;
}

}  // namespace

std::string repeat_text(const RepeatRun& run, const CallFigures& figures) {
  std::string text;
  // The iterator only refers to the string, so reusing it for each format_to call keeps appending
  // at the end.
  auto out = std::back_inserter(text);
  const std::string of = figures.calls == run.requested_calls
                             ? std::string()
                             : fmt::format(" of {}", run.requested_calls);
  fmt::format_to(out,
                 "{}: {}{} call(s) after {} warm-up call(s), {} input bytes and {} output bytes "
                 "each\n",
                 run.call, figures.calls, of, run.warmup_calls, run.input_bytes, run.output_bytes);
  fmt::format_to(out, "setup: open {}, load {}, session start {}\n", duration_text(run.setup.open),
                 duration_text(run.setup.load), duration_text(run.setup.session_start));
  if (figures.calls == 0) return text;
  fmt::format_to(out, "latency: min {}, mean {}, max {}, standard deviation {}\n",
                 duration_text(figures.min), duration_text(figures.mean),
                 duration_text(figures.max), duration_text(figures.standard_deviation));
  fmt::format_to(out, "percentiles: median {}, p90 {}, p99 {}, p99.9 {}\n",
                 duration_text(figures.median), duration_text(figures.p90),
                 duration_text(figures.p99), duration_text(figures.p99_9));
  // MB means 1,000,000 bytes here, so 11,264,000 bytes/s prints as 11.26.
  fmt::format_to(out, "throughput: {:.0f} calls/s, {:.2f} MB/s of input and output\n",
                 calls_per_second(figures), bytes_per_second(figures, bytes_per_call(run)) / 1e6);
  return text;
}

std::string repeat_json(const RepeatRun& run, const CallFigures& figures) {
  // Stays null when no call was counted, so latency_ns is present either way and zeros can't be
  // mistaken for measured times.
  Json latency = nullptr;
  if (figures.calls != 0) {
    latency = {{"min", figures.min.count()},
               {"mean", figures.mean.count()},
               {"median", figures.median.count()},
               {"p90", figures.p90.count()},
               {"p99", figures.p99.count()},
               {"p99_9", figures.p99_9.count()},
               {"max", figures.max.count()},
               {"standard_deviation", figures.standard_deviation.count()}};
  }
  // The ordered JSON type keeps the keys in the order written here. The throughput functions are
  // called even for zero calls, unlike in the text.
  const Json json = {
      {"format_version", kRunJsonFormat},
      {"device",
       {{"node", run.device},
        {"pci_address", run.pci_address ? Json(*run.pci_address) : Json(nullptr)}}},
      {"call", run.call},
      {"calls", figures.calls},
      {"requested_calls", run.requested_calls},
      {"warmup_calls", run.warmup_calls},
      {"input_bytes", run.input_bytes},
      {"output_bytes", run.output_bytes},
      {"setup_ns",
       {{"open", run.setup.open.count()},
        {"load", run.setup.load.count()},
        {"session_start", run.setup.session_start.count()}}},
      {"latency_ns", std::move(latency)},
      {"total_ns", figures.total.count()},
      {"calls_per_second", calls_per_second(figures)},
      {"bytes_per_second", bytes_per_second(figures, bytes_per_call(run))},
  };
  // Replacement characters stand in for a call name that is not valid UTF-8.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string samples_text(std::span<const std::chrono::nanoseconds> latencies) {
  std::string text;
  // Eight bytes a line fit seven digits and the newline, so times up to 9,999,999 ns need no
  // regrowth; longer ones just make the string grow.
  text.reserve(latencies.size() * 8);
  for (const std::chrono::nanoseconds latency : latencies) {
    fmt::format_to(std::back_inserter(text), "{}\n", latency.count());
  }
  return text;
}

}  // namespace kiv::cli
