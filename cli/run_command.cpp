// kiv run: brings a device up, loads an application, starts a host-exchange session and runs
// one host call, or the same call many times with latency figures. Every input is read, and
// checked as far as it can be, before the device is touched; the device is released before
// the output is written. SIGINT, SIGTERM and SIGHUP end the run cleanly between load batches
// and between calls, with status 130, 143 or 129.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "call_figures.hpp"
#include "command_failure.hpp"
#include "command_stop.hpp"
#include "commands.hpp"
#include "device_bring_up.hpp"
#include "file_bytes.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/host_call_slices.hpp"
#include "kiv/runtime/runtime.hpp"
#include "nearest_name.hpp"
#include "output_file.hpp"
#include "progress_bar.hpp"

namespace kiv::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Latencies are kept for the figures: 8 bytes a call.
constexpr std::size_t kMaxRepeat = 10'000'000;

struct RunOptions {
  DeviceOptions device;
  std::string call;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::size_t> repeat;
  bool json = false;
  bool force_terminal = false;
};

// Everything the run needs, gathered before the device is touched.
struct RunInputs {
  package::Application application;
  std::vector<std::uint8_t> input;
  std::size_t output_bytes = 0;
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> bootloader;
};

struct RunResult {
  std::vector<std::uint8_t> output;  // of the last call
  std::vector<std::chrono::nanoseconds> latencies;
  std::expected<void, std::string> trace;  // the register trace's failure, reported last
};

// The call's input image: exactly as many bytes as the call takes, from a file or (for "-")
// standard input, or none when no input is given.
std::vector<std::uint8_t> read_input(const std::optional<std::string>& source,
                                     const std::string& call, std::size_t length) {
  if (!source) {
    if (length != 0) {
      fail(fmt::format("{} takes {} bytes of input; give them with --input", call, length));
    }
    return {};
  }
  const std::string path = *source == "-" ? "/dev/stdin" : *source;
  std::vector<std::uint8_t> input =
      read_file_or_fail(path, length, fmt::format("the input of {}", call));
  if (input.size() != length) {
    fail(fmt::format("{}: {} bytes, but {} takes {}", path, input.size(), call, length));
  }
  return input;
}

// The call's input and output images are held whole; ones that together are larger than the
// machine's memory are refused before anything is read.
void check_images_fit_memory(const std::string& call, std::uint64_t input_bytes,
                             std::uint64_t output_bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return;  // unknown: nothing to compare with
  const std::uint64_t memory =
      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (input_bytes > memory || output_bytes > memory - input_bytes) {
    fail(
        fmt::format("{} takes {} bytes of input and gives {} bytes of output, more than the {} "
                    "bytes of memory this machine has",
                    call, input_bytes, output_bytes, memory));
  }
}

// "PATH: no host call named NAME (did you mean 'NEAR'?); its calls: a, b", or "...; it has no
// host calls".
std::string unknown_call_text(const std::string& path, const std::vector<package::HostCall>& calls,
                              const std::string& name) {
  std::vector<std::string> names;
  for (const package::HostCall& call : calls) names.push_back(call.name);
  const std::string listed =
      names.empty() ? "it has no host calls" : fmt::format("its calls: {}", fmt::join(names, ", "));
  return fmt::format("{}: no host call named {}{}; {}", path, name, did_you_mean(name, names),
                     listed);
}

RunInputs gather(const RunOptions& options) {
  RunInputs inputs;
  inputs.application = read_runnable_package(options.device);
  const auto& calls = inputs.application.host_exchange.calls;
  const auto call = std::find_if(calls.begin(), calls.end(), [&](const package::HostCall& c) {
    return c.name == options.call;
  });
  if (call == calls.end()) fail(unknown_call_text(options.device.package, calls, options.call));
  const std::size_t input_bytes = value_or_fail(package::host_input_length(*call));
  const std::size_t output_bytes = value_or_fail(package::host_output_length(*call));
  check_images_fit_memory(options.call, input_bytes, output_bytes);
  inputs.input = read_input(options.input, options.call, input_bytes);
  inputs.output_bytes = output_bytes;
  if (options.output && *options.output != "-") {
    value_or_fail(check_writable(*options.output), *options.output);
  }
  inputs.configuration = read_configuration(options.device);
  inputs.bootloader = read_bootloader(options.device);
  return inputs;
}

// Open, load, session, calls. The session, then the runtime are released on every way out,
// the device last.
RunResult drive(const RunOptions& options, const RunInputs& inputs) {
  const CommandStop stop;
  const package::Application& application = inputs.application;
  const runtime::Runtime runtime =
      bring_up(options.device, inputs.configuration, stop,
               Loading{application, inputs.bootloader, application.host_exchange.startup_mark});
  stop.end_if_requested();

  driver::HostSession session = stop.value_or_fail(runtime.host_session(application));
  stop.value_or_fail(session.start());

  const std::size_t calls = options.repeat.value_or(1);
  RunResult result;
  result.latencies.reserve(calls);
  ProgressBar calling("calling", "calls");
  for (std::size_t k = 0; k < calls; ++k) {
    stop.end_if_requested();
    const Clock::time_point begin = Clock::now();
    auto invoked = session.invoke(options.call, inputs.input);
    const Clock::time_point end = Clock::now();
    std::vector<std::uint8_t> output = stop.value_or_fail(std::move(invoked));
    result.latencies.push_back(end - begin);
    if (k + 1 == calls) result.output = std::move(output);
    if (calls > 1) calling.show(k + 1, calls);
  }
  result.trace = finish_register_trace(runtime.device(), options.device.trace);
  return result;
}

constexpr std::string_view kStandardOutput = "standard output";

// The output to a file, or to standard output for none or "-". A lost write ends the program.
void write_output(const std::optional<std::string>& path, std::span<const std::uint8_t> bytes) {
  if (!path || *path == "-") {
    value_or_fail(write_standard_output(bytes), kStandardOutput);
  } else {
    value_or_fail(write_file(*path, bytes), *path);
  }
}

// "41.3 us", "2.51 ms", "1.20 s".
std::string duration_text(std::chrono::nanoseconds duration) {
  const double ns = static_cast<double>(duration.count());
  if (ns < 1e6) return fmt::format("{:.1f} us", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.2f} ms", ns / 1e6);
  return fmt::format("{:.2f} s", ns / 1e9);
}

std::string figures_text(const RunOptions& options, const RunInputs& inputs,
                         const CallFigures& figures) {
  const std::uint64_t bytes = inputs.input.size() + inputs.output_bytes;
  return fmt::format(
      "{}: {} call(s), {} input bytes and {} output bytes each\n"
      "latency: min {}, median {}, p99 {}, max {}\n"
      "throughput: {:.0f} calls/s, {:.2f} MB/s of input and output\n",
      options.call, figures.calls, inputs.input.size(), inputs.output_bytes,
      duration_text(figures.min), duration_text(figures.median), duration_text(figures.p99),
      duration_text(figures.max), calls_per_second(figures),
      bytes_per_second(figures, bytes) / 1e6);
}

std::string figures_json(const RunOptions& options, const RunInputs& inputs,
                         const CallFigures& figures) {
  const std::uint64_t bytes = inputs.input.size() + inputs.output_bytes;
  const nlohmann::ordered_json json = {
      {"call", options.call},
      {"calls", figures.calls},
      {"input_bytes", inputs.input.size()},
      {"output_bytes", inputs.output_bytes},
      {"latency_ns",
       {{"min", figures.min.count()},
        {"median", figures.median.count()},
        {"p99", figures.p99.count()},
        {"max", figures.max.count()}}},
      {"total_ns", figures.total.count()},
      {"calls_per_second", calls_per_second(figures)},
      {"bytes_per_second", bytes_per_second(figures, bytes)},
  };
  // Replacement characters stand in for a call name that is not valid UTF-8.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void run_call(const RunOptions& options) {
  const bool report = options.repeat.has_value() || options.json;
  if (report && options.output == "-") {
    usage_error(
        "--output - cannot go with --repeat or --json: standard output carries the figures");
  }
  const bool output_to_stdout = !report && (!options.output || *options.output == "-");
  if (output_to_stdout && !options.force_terminal && isatty(STDOUT_FILENO) == 1) {
    usage_error(
        "not writing the call's output to a terminal: give --output FILE, redirect standard "
        "output, or add --force-terminal");
  }
  LogSession logging(options.device.log);
  const RunInputs inputs = gather(options);
  const RunResult result = drive(options, inputs);

  if (!report) {
    write_output(options.output, result.output);
  } else {
    if (options.output) write_output(options.output, result.output);
    const CallFigures figures = call_figures(result.latencies);
    const std::string text = options.json ? figures_json(options, inputs, figures)
                                          : figures_text(options, inputs, figures);
    value_or_fail(write_standard_output(bytes_of(text)), kStandardOutput);
  }
  if (!result.trace) fail(result.trace.error());
}

}  // namespace

void add_run_command(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand(
      "run", "Bring a device up, load an application and run one of its host calls");
  add_device_options(*run, options->device, DeviceUse::load);
  run->add_option("--call", options->call, "Name of the host call")->required();
  run->add_option("--input", options->input,
                  "Input image of the call: a file, or - for standard input (default: none)");
  run->add_option("--output", options->output,
                  "Where the call's output goes: a file, or - for standard output (the default "
                  "without --repeat and --json)");
  run->add_option("--repeat", options->repeat,
                  "Run the call N times on one session and print latency and throughput")
      ->check(CLI::Range(std::size_t{1}, kMaxRepeat));
  run->add_flag("--json", options->json, "Print the figures as one JSON object");
  run->add_flag("--force-terminal", options->force_terminal,
                "Write the output to standard output even when it is a terminal");
  add_log_options(*run, options->device.log);
  run->callback([options] { run_call(*options); });
}

}  // namespace kiv::cli
