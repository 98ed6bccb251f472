/*
 * Reports a run of calls spread over several devices, as text or as one line of JSON.
 * counted_figures() subtracts an earlier reading of the pool from a later one, which leaves the
 * counts of the stretch between them. Both reports take their sums and rates from totals(), so
 * they agree with each other.
 */
#include "run/devices_report.hpp"

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "run/call_figures.hpp"

namespace kiv::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kRunDevicesJsonFormat = 1;

struct Totals {
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
  double calls_per_second = 0;
  double bytes_per_second = 0;
};

Totals totals(const DevicesRun& run) {
  Totals made;
  for (const pool::DeviceFigures& device : run.devices) {
    made.calls += device.calls;
    made.failures += device.failures;
  }
  // Rates use the run's elapsed time, not the sum of the busy times, which can overlap between
  // devices. 200 calls in 2 s with 300 bytes in and 200 out give 100 calls/s and 50000 bytes/s.
  // With no elapsed time both rates stay 0 instead of dividing by it.
  if (run.elapsed.count() > 0) {
    const double seconds = std::chrono::duration<double>(run.elapsed).count();
    made.calls_per_second = static_cast<double>(made.calls) / seconds;
    made.bytes_per_second =
        made.calls_per_second * static_cast<double>(run.input_bytes + run.output_bytes);
  }
  return made;
}

}  // namespace

std::vector<pool::DeviceFigures> counted_figures(const pool::PoolFigures& before,
                                                 const pool::PoolFigures& after) {
  // Starts from the later reading, so whatever is not a running count, such as in_pool and
  // left_because, shows the state at the end.
  std::vector<pool::DeviceFigures> counted = after.devices;
  // Devices are matched by position, so both readings must list them in the same order. A device
  // found only in the later one keeps its full counts.
  for (std::size_t k = 0; k < counted.size() && k < before.devices.size(); ++k) {
    counted[k].calls -= before.devices[k].calls;
    counted[k].failures -= before.devices[k].failures;
    counted[k].busy -= before.devices[k].busy;
  }
  return counted;
}

std::string devices_text(const DevicesRun& run) {
  const Totals made = totals(run);
  std::string text;
  auto out = std::back_inserter(text);
  // The requested number appears only when it differs from the calls made: "98 of 100 call(s)",
  // but plain "100 call(s)".
  const std::string of = made.calls == run.requested_calls
                             ? std::string()
                             : fmt::format(" of {}", run.requested_calls);
  fmt::format_to(out,
                 "{}: {}{} call(s) over {} device(s) after {} warm-up call(s) on each, {} input "
                 "bytes and {} output bytes each\n",
                 run.call, made.calls, of, run.devices.size(), run.warmup_calls_per_device,
                 run.input_bytes, run.output_bytes);
  fmt::format_to(out, "setup: open {}, load {}\n", duration_text(run.open),
                 duration_text(run.load));
  for (std::size_t k = 0; k < run.devices.size(); ++k) {
    const pool::DeviceFigures& device = run.devices[k];
    fmt::format_to(out, "device {} {}: {} call(s), {} failure(s), busy {}", k, device.device,
                   device.calls, device.failures, duration_text(device.busy));
    if (device.left_because) fmt::format_to(out, ", left the pool: {}", *device.left_because);
    text += '\n';
  }
  // MB here is a million bytes, unlike the 1024-based units of the package listing.
  fmt::format_to(out, "total: {} call(s) in {}, {:.0f} calls/s, {:.2f} MB/s of input and output\n",
                 made.calls, duration_text(run.elapsed), made.calls_per_second,
                 made.bytes_per_second / 1e6);
  return text;
}

std::string devices_json(const DevicesRun& run) {
  const Totals made = totals(run);
  Json devices = Json::array();
  for (std::size_t k = 0; k < run.devices.size(); ++k) {
    const pool::DeviceFigures& device = run.devices[k];
    // The index is the same number devices_text() prints for the device. left_because is null when
    // no reason is set, so the key is present for each device.
    devices.push_back({{"index", k},
                       {"node", device.device},
                       {"in_pool", device.in_pool},
                       {"calls", device.calls},
                       {"failures", device.failures},
                       {"busy_ns", device.busy.count()},
                       {"left_because", device.left_because ? Json(device.left_because->display())
                                                            : Json(nullptr)}});
  }
  Json answers = Json::array();
  for (const InputAnswer& answer : run.answers) {
    // Output and device are tested separately, and each becomes null when unset, so an input
    // without an answer still has its entry.
    answers.push_back({{"input", answer.input},
                       {"output", answer.output ? Json(*answer.output) : Json(nullptr)},
                       {"device", answer.device ? Json(*answer.device) : Json(nullptr)}});
  }
  // The ordered JSON type keeps the keys in the order written here. The indent of -1 passed to
  // dump() puts everything on one line, ended by the added newline.
  const Json json = {
      {"format_version", kRunDevicesJsonFormat},
      {"call", run.call},
      {"calls", made.calls},
      {"failures", made.failures},
      {"requested_calls", run.requested_calls},
      {"warmup_calls_per_device", run.warmup_calls_per_device},
      {"input_bytes", run.input_bytes},
      {"output_bytes", run.output_bytes},
      {"setup_ns", {{"open", run.open.count()}, {"load", run.load.count()}}},
      {"devices", std::move(devices)},
      {"elapsed_ns", run.elapsed.count()},
      {"calls_per_second", made.calls_per_second},
      {"bytes_per_second", made.bytes_per_second},
      {"answers", std::move(answers)},
  };
  // Replacement characters stand in for names that are not valid UTF-8.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace kiv::cli
