// kiv run --devices: brings every device named up as one pool (one thread per device), loads the
// application onto all of them at once and spreads the calls over them, each to the device with
// the fewest calls outstanding: one call for each input file (-i repeated, or a folder of
// inputs, with -o the folder that gets one answer file per input, named as the input), or one
// input --repeat N times. A device that fails leaves the pool and its call is made again on
// another; the run fails only for a call no device could answer. Every input is read, and
// checked as far as it can be, before a device is touched; the devices are released before
// the answers are written. SIGINT, SIGTERM and SIGHUP end the run between calls, as for one
// device, after reporting the figures of the calls made.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "command_stop.hpp"
#include "file_bytes.hpp"
#include "kiv/driver/device_list.hpp"
#include "kiv/pool/device_pool.hpp"
#include "output_file.hpp"
#include "run/devices_report.hpp"
#include "run/run_options.hpp"

namespace kiv::cli {
namespace {

using Clock = std::chrono::steady_clock;
using AnswerFuture = std::future<std::expected<pool::Answer, pool::PoolError>>;

// Input files are held whole until their answers are written.
constexpr std::size_t kMaxInputs = 1'000'000;

// The nodes --devices names: every visible device for "all".
std::vector<std::string> device_nodes(const std::string& value) {
  std::vector<std::string> nodes;
  if (value == "all") {
    for (const driver::ListedDevice& device : value_or_fail(driver::list_devices())) {
      nodes.push_back(device.node);
    }
    if (nodes.empty()) fail("no KIV device is visible; see kiv devices");
    return nodes;
  }
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = value.find(',', begin);
    std::string node = value.substr(begin, comma == std::string::npos ? comma : comma - begin);
    if (node.empty()) usage_error(fmt::format("--devices {}: an empty entry", value));
    nodes.push_back(std::move(node));
    if (comma == std::string::npos) return nodes;
    begin = comma + 1;
  }
}

// The files of `folder`, by name; anything else in it fails the command.
std::vector<std::string> folder_inputs(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    if (!std::filesystem::is_regular_file(path)) {
      fail(fmt::format("{}: not a file; a folder of inputs holds input files only", path.string()));
    }
    if (files.size() == kMaxInputs) {
      fail(fmt::format("{}: more than {} inputs", folder.string(), kMaxInputs));
    }
    files.push_back(path.string());
  }
  if (error) fail(fmt::format("{}: {}", folder.string(), error.message()));
  std::sort(files.begin(), files.end());
  return files;
}

// Everything the run needs, gathered before a device is touched.
struct RunWork {
  package::Application application;
  CallLengths lengths;
  bool several = false;                           // one answer file per input
  std::vector<std::string> input_paths;           // the input files, or none
  std::vector<std::vector<std::uint8_t>> inputs;  // at least one: an empty one without -i
  std::vector<std::string> output_paths;          // for several inputs, one per input
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> bootloader;
};

// The answer files of `inputs` in `folder` (made when missing), named as the inputs.
std::vector<std::string> answer_files(const std::string& folder,
                                      const std::vector<std::string>& inputs) {
  std::error_code error;
  std::filesystem::create_directory(folder, error);
  if (error) fail(fmt::format("{}: {}", folder, error.message()));
  if (!std::filesystem::is_directory(folder)) {
    fail(fmt::format("{}: not a folder; several inputs need a folder for their answers", folder));
  }
  std::vector<std::string> outputs;
  std::set<std::string> names;
  for (const std::string& input : inputs) {
    const std::string name = std::filesystem::path(input).filename().string();
    if (!names.insert(name).second) {
      fail(fmt::format("{}: two inputs are named {}, and their answers would go to the same file",
                       input, name));
    }
    outputs.push_back((std::filesystem::path(folder) / name).string());
    value_or_fail(check_writable(outputs.back()), outputs.back());
  }
  return outputs;
}

std::uint64_t times(std::uint64_t count, std::uint64_t bytes) {
  return bytes != 0 && count > std::numeric_limits<std::uint64_t>::max() / bytes
             ? std::numeric_limits<std::uint64_t>::max()
             : count * bytes;
}

RunWork gather(const RunOptions& options) {
  RunWork work;
  const bool folder =
      options.inputs.size() == 1 && std::filesystem::is_directory(options.inputs[0]);
  work.several = folder || options.inputs.size() > 1;
  if (work.several) {
    if (options.repeat) usage_error("--repeat takes one input, not several");
    if (!options.output || *options.output == "-") {
      usage_error("several inputs need -o FOLDER, where one answer file per input goes");
    }
    for (const std::string& input : options.inputs) {
      if (input == "-") usage_error("standard input cannot be one of several inputs");
    }
    if (options.inputs.size() > kMaxInputs)
      usage_error(fmt::format("more than {} inputs", kMaxInputs));
  }
  work.application = read_runnable_package(options.device);
  work.lengths = call_lengths(options, work.application);
  work.input_paths = folder ? folder_inputs(options.inputs[0]) : options.inputs;
  const std::uint64_t count = std::max<std::size_t>(work.input_paths.size(), 1);
  // Every device's session maps its own pages; the devices are not counted yet, so one stands
  // for them here and the sessions themselves refuse what does not fit.
  check_images_fit_memory(options.call, times(count, work.lengths.input_bytes),
                          times(count, work.lengths.output_bytes),
                          session_arena_bytes(options, work.application));
  if (work.input_paths.empty() && work.lengths.input_bytes != 0) {
    fail(fmt::format("{} takes {} bytes of input; give them with --input", options.call,
                     work.lengths.input_bytes));
  }
  for (const std::string& input : work.input_paths) {
    work.inputs.push_back(read_input_or_fail(input, work.lengths.input_bytes,
                                             fmt::format("the input of {}", options.call)));
    if (work.inputs.back().size() != work.lengths.input_bytes) {
      fail(fmt::format("{}: {} bytes, but {} takes {}", input == "-" ? "standard input" : input,
                       work.inputs.back().size(), options.call, work.lengths.input_bytes));
    }
  }
  if (work.inputs.empty()) work.inputs.emplace_back();
  if (work.several) {
    work.output_paths = answer_files(*options.output, work.input_paths);
  } else if (options.output && *options.output != "-") {
    value_or_fail(check_writable(*options.output), *options.output);
  }
  work.configuration = read_configuration(options.device);
  work.bootloader = read_bootloader(options.device);
  return work;
}

// Makes `count` calls, call k through `submit(k)`, with at most `window` in flight, and hands
// each answer to `answered(k, answer)` in call order. Ends early, after the calls in flight,
// when a signal arrives or `answered` returns false.
template <typename Submit, typename Answered>
void spread(std::size_t count, std::size_t window, const CommandStop& stop, Submit submit,
            Answered answered) {
  std::deque<std::pair<std::size_t, AnswerFuture>> in_flight;
  bool going = true;
  const auto take_oldest = [&] {
    going = answered(in_flight.front().first, in_flight.front().second.get()) && going;
    in_flight.pop_front();
  };
  for (std::size_t k = 0; k < count && going && !stop.requested(); ++k) {
    if (in_flight.size() == window) take_oldest();
    if (going && !stop.requested()) in_flight.emplace_back(k, submit(k));
  }
  while (!in_flight.empty()) take_oldest();
}

struct RunOutcome {
  DevicesRun report;
  std::vector<std::vector<std::uint8_t>> outputs;  // one per input, or per slot of a repeat
  std::optional<std::size_t> last_output;          // the slot of the last call, when all were made
  std::optional<std::string> failure;              // the first failed call's, with its input
};

RunOutcome drive(const RunOptions& options, const RunWork& work, const CommandStop& stop) {
  RunOutcome outcome;
  DevicesRun& report = outcome.report;
  report.call = options.call;
  report.input_bytes = work.lengths.input_bytes;
  report.output_bytes = work.lengths.output_bytes;

  const std::vector<std::string> nodes = device_nodes(*options.devices);
  Clock::time_point began = Clock::now();
  pool::DevicePool devices =
      stop.value_or_fail(pool::DevicePool::open(nodes, work.configuration, options.device.wait));
  devices.set_stop_token(stop.token());
  report.open = Clock::now() - began;
  stop.end_if_requested();
  began = Clock::now();
  stop.value_or_fail(devices.load(work.application, work.bootloader));
  report.load = Clock::now() - began;
  stop.end_if_requested();

  const std::size_t window = 2 * nodes.size();
  const std::size_t calls = work.several ? work.inputs.size() : options.repeat.value_or(1);
  report.requested_calls = calls;
  outcome.outputs.assign(work.several ? calls : window,
                         std::vector<std::uint8_t>(work.lengths.output_bytes));
  const auto submit = [&](std::size_t k) {
    const std::size_t slot = work.several ? k : k % window;
    return devices.submit_into(options.call, work.inputs[work.several ? k : 0],
                               outcome.outputs[slot], pool::Retry::on_another_device);
  };
  std::size_t answered_calls = 0;
  const auto answered = [&](std::size_t k,
                            std::expected<pool::Answer, pool::PoolError>&& answer) -> bool {
    if (work.several) {
      report.answers.push_back({work.input_paths[k], std::nullopt, std::nullopt});
    }
    if (!answer) {
      // A call a signal cut short is not a failure: the calls end.
      if (stop.requested()) return false;
      if (!outcome.failure) {
        outcome.failure = work.input_paths.empty()
                              ? answer.error().display()
                              : fmt::format("{}: {}", work.input_paths[work.several ? k : 0],
                                            answer.error().display());
      }
      return false;
    }
    if (work.several) {
      report.answers.back().output = work.output_paths[k];
      report.answers.back().device = answer->device;
    }
    ++answered_calls;
    return true;
  };

  // Warm-up calls first, on each device, for a run of many calls; they are not counted.
  if (options.repeat) {
    report.warmup_calls_per_device = options.warmup;
    spread(options.warmup * nodes.size(), window, stop, submit,
           [&](std::size_t k, auto&& answer) { return answered(k, std::move(answer)); });
    answered_calls = 0;
  }
  const pool::PoolFigures before = devices.figures();
  began = Clock::now();
  if (!outcome.failure) spread(calls, window, stop, submit, answered);
  report.elapsed = Clock::now() - began;
  report.devices = counted_figures(before, devices.figures());
  if (answered_calls == calls && !outcome.failure)
    outcome.last_output = (calls - 1) % outcome.outputs.size();
  return outcome;
}

}  // namespace

void run_on_devices(const RunOptions& options) {
  const bool report = options.repeat.has_value() || options.json;
  if (report && options.output == "-") {
    usage_error(
        "--output - cannot go with --repeat or --json: standard output carries the figures");
  }
  if (options.samples) usage_error("--samples cannot go with --devices");
  if (!options.device.trace.file.empty() || options.device.trace.every_word) {
    usage_error("--trace-registers cannot go with --devices");
  }
  const RunWork work = gather(options);
  const bool output_to_stdout =
      !work.several && !report && (!options.output || *options.output == "-");
  if (output_to_stdout) refuse_binary_on_terminal("the call's output", options.force_terminal);
  const CommandStop stop;
  const RunOutcome outcome = drive(options, work, stop);

  // The devices are released by now; the answers made are kept even if a signal came after.
  if (work.several) {
    for (const InputAnswer& answer : outcome.report.answers) {
      if (!answer.output) continue;
      const std::size_t k = static_cast<std::size_t>(&answer - outcome.report.answers.data());
      value_or_fail(write_file(*answer.output, outcome.outputs[k]), *answer.output);
    }
  } else if (outcome.last_output && (options.output || !report)) {
    const std::vector<std::uint8_t>& output = outcome.outputs[*outcome.last_output];
    if (!options.output || *options.output == "-") {
      value_or_fail(write_standard_output(output), "standard output");
    } else {
      value_or_fail(write_file(*options.output, output), *options.output);
    }
  }
  if (report) {
    const std::string text =
        options.json ? devices_json(outcome.report) : devices_text(outcome.report);
    value_or_fail(write_standard_output(bytes_of(text)), "standard output");
  }
  stop.end_if_requested();
  if (outcome.failure) fail(*outcome.failure);
}

}  // namespace kiv::cli
