// kiv run: brings a device up, loads an application, starts a host-exchange session and runs
// one host call, or the same call many times, after a few warm-up calls, with latency figures.
// Every input is read, and checked as far as it can be, before the device is touched; the
// device is released before the output is written. SIGINT, SIGTERM and SIGHUP end the run
// cleanly between load batches and between calls, with status 130, 143 or 129; a run of many
// calls first reports the figures of the calls it made.
#include <sys/resource.h>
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
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_failure.hpp"
#include "command_stop.hpp"
#include "commands.hpp"
#include "device/device_bring_up.hpp"
#include "device/progress_bar.hpp"
#include "file_bytes.hpp"
#include "kiv/driver/device_list.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/host_call_slices.hpp"
#include "kiv/runtime/runtime.hpp"
#include "nearest_name.hpp"
#include "option_types.hpp"
#include "output_file.hpp"
#include "run/call_figures.hpp"
#include "run/latency_histogram.hpp"
#include "run/repeat_report.hpp"
#include "run/run_options.hpp"

namespace kiv::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Latencies are kept for the figures: 8 bytes a call.
constexpr std::size_t kMaxRepeat = 10'000'000;

// Everything the run needs, gathered before the device is touched.
struct RunInputs {
  package::Application application;
  std::vector<std::uint8_t> input;
  std::size_t output_bytes = 0;
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> bootloader;
  std::optional<OutputFile> output;  // none: standard output
  std::optional<OutputFile> samples;
};

struct RunResult {
  std::vector<std::uint8_t> output;  // of the last call, when all were made
  SetupTimes setup;
  std::size_t warmup_calls = 0;                     // made
  std::vector<std::chrono::nanoseconds> latencies;  // of the counted calls made
  std::expected<void, std::string> trace;           // the register trace's failure, reported last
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
  std::vector<std::uint8_t> input =
      read_input_or_fail(*source, length, fmt::format("the input of {}", call));
  if (input.size() != length) {
    fail(fmt::format("{}: {} bytes, but {} takes {}", *source == "-" ? "standard input" : *source,
                     input.size(), call, length));
  }
  return input;
}

// "PATH: no host call named NAME (did you mean 'NEAR'?); its calls: a, b", or "...; it has no
// host calls".
std::string unknown_call_text(const std::string& path, const std::vector<package::HostCall>& calls,
                              const std::string& name) {
  std::vector<std::string> names;
  for (const package::HostCall& call : calls) names.push_back(call.name);
  // A package may hold thousands of calls: the first few stand for the rest.
  constexpr std::size_t kListed = 20;
  const std::span<const std::string> shown(names.data(), std::min(names.size(), kListed));
  std::string listed =
      names.empty() ? "it has no host calls" : fmt::format("its calls: {}", fmt::join(shown, ", "));
  if (names.size() > kListed) listed += fmt::format(" and {} more", names.size() - kListed);
  return fmt::format("{}: no host call named {}{}; {}", path, name, did_you_mean(name, names),
                     listed);
}

RunInputs gather(const RunOptions& options) {
  RunInputs inputs;
  inputs.application = read_runnable_package(options.device);
  const auto [input_bytes, output_bytes] = call_lengths(options, inputs.application);
  check_images_fit_memory(options.call, input_bytes, output_bytes,
                          session_arena_bytes(options, inputs.application));
  const std::optional<std::string> input =
      options.inputs.empty() ? std::nullopt : std::optional(options.inputs.front());
  inputs.input = read_input(input, options.call, input_bytes);
  inputs.output_bytes = output_bytes;
  if (options.output && *options.output != "-") {
    inputs.output = value_or_fail(OutputFile::prepare(*options.output), *options.output);
  }
  if (options.samples) {
    inputs.samples = value_or_fail(OutputFile::prepare(*options.samples), *options.samples);
  }
  inputs.configuration = read_configuration(options.device);
  inputs.bootloader = read_bootloader(options.device);
  return inputs;
}

// Open, load, session, warm-up calls, counted calls. The session, then the runtime are released on
// every way out, the device last. A stop signal during the calls ends them early: the result
// holds the calls made.
RunResult drive(const RunOptions& options, const RunInputs& inputs, const CommandStop& stop) {
  const package::Application& application = inputs.application;
  RunResult result;
  Clock::time_point step_began = Clock::now();
  const auto step_time = [&step_began] {
    const Clock::time_point began = std::exchange(step_began, Clock::now());
    return std::chrono::nanoseconds(step_began - began);
  };
  runtime::Runtime runtime = open_device(options.device, inputs.configuration, stop);
  result.setup.open = step_time();
  load_application(runtime, options.device,
                   Loading{application, inputs.bootloader, application.host_exchange.startup_mark},
                   stop);
  stop.end_if_requested();
  result.setup.load = step_time();

  driver::HostSession session = stop.value_or_fail(runtime.host_session(application));
  device_step_or_fail(session.start(), options.device, "the session start", stop);
  result.setup.session_start = step_time();

  const std::size_t warmup = options.repeat ? options.warmup : 0;
  const std::size_t calls = options.repeat.value_or(1);
  result.latencies.reserve(calls);
  // Every call writes into the same output image, so the timed span allocates nothing.
  std::vector<std::uint8_t> output(inputs.output_bytes);
  ProgressBar calling("calling", "calls");
  for (std::size_t k = 0; k < warmup + calls && !stop.requested(); ++k) {
    const Clock::time_point begin = Clock::now();
    auto invoked = session.invoke_into(options.call, inputs.input, output);
    const Clock::time_point end = Clock::now();
    // A call the signal cut short is not a failure: the calls end.
    if (!invoked && stop.requested()) break;
    device_step_or_fail(std::move(invoked), options.device, fmt::format("call {}", options.call),
                        stop);
    if (k < warmup) {
      ++result.warmup_calls;
      continue;
    }
    result.latencies.push_back(end - begin);
    if (result.latencies.size() == calls) result.output = std::move(output);
    if (calls > 1) calling.show(result.latencies.size(), calls);
  }
  result.trace = finish_register_trace(runtime.register_trace(), options.device.trace);
  return result;
}

constexpr std::string_view kStandardOutput = "standard output";

// The output to its file, or to standard output without one. A lost write ends the program.
void write_to(const std::optional<OutputFile>& file, std::span<const std::uint8_t> bytes) {
  if (file) {
    value_or_fail(file->write(bytes), file->path());
  } else {
    value_or_fail(write_standard_output(bytes), kStandardOutput);
  }
}

// The figures of the calls made, as text or JSON; a stopped run still reports them, as ping
// does.
void report_figures(const RunOptions& options, const RunInputs& inputs, const RunResult& result,
                    bool stopped) {
  if (options.output && !stopped) write_to(inputs.output, result.output);
  if (inputs.samples) write_to(inputs.samples, bytes_of(samples_text(result.latencies)));
  const CallFigures figures = call_figures(result.latencies);
  const RepeatRun run{.device = options.device.device,
                      .pci_address = driver::device_pci_address(options.device.device),
                      .call = options.call,
                      .requested_calls = options.repeat.value_or(1),
                      .warmup_calls = result.warmup_calls,
                      .input_bytes = inputs.input.size(),
                      .output_bytes = inputs.output_bytes,
                      .setup = result.setup,
                      .latencies = result.latencies};
  std::string text = options.json ? repeat_json(run, figures) : repeat_text(run, figures);
  if (!options.json && isatty(STDOUT_FILENO) == 1) {
    text += latency_histogram(result.latencies, figures);
  }
  value_or_fail(write_standard_output(bytes_of(text)), kStandardOutput);
}

void run_call(const RunOptions& options) {
  if (options.devices) {
    run_on_devices(options);
    return;
  }
  if (options.inputs.size() > 1) {
    usage_error(
        fmt::format("-i is given {} times: several inputs are spread over devices with "
                    "--devices",
                    options.inputs.size()));
  }
  const bool report = options.repeat.has_value() || options.json;
  if (report && options.output == "-") {
    usage_error(
        "--output - cannot go with --repeat or --json: standard output carries the figures");
  }
  if (options.samples == "-") {
    usage_error("--samples takes a file: standard output carries the figures");
  }
  const bool output_to_stdout = !report && (!options.output || *options.output == "-");
  if (output_to_stdout) refuse_binary_on_terminal("the call's output", options.force_terminal);
  const RunInputs inputs = gather(options);
  const CommandStop stop;
  const RunResult result = drive(options, inputs, stop);
  const bool stopped = result.latencies.size() != options.repeat.value_or(1);

  if (!report) {
    // The call's output, when it was made, is kept even if a signal came after it.
    if (!stopped) write_to(inputs.output, result.output);
  } else {
    report_figures(options, inputs, result, stopped);
  }
  stop.end_if_requested();
  if (!result.trace) fail(result.trace.error());
}

}  // namespace

CallLengths call_lengths(const RunOptions& options, const package::Application& application) {
  const auto& calls = application.host_exchange.calls;
  const auto call = std::find_if(calls.begin(), calls.end(), [&](const package::HostCall& c) {
    return c.name == options.call;
  });
  if (call == calls.end()) fail(unknown_call_text(options.device.package, calls, options.call));
  return {value_or_fail(package::host_input_length(*call)),
          value_or_fail(package::host_output_length(*call))};
}

std::uint64_t session_arena_bytes(const RunOptions& options,
                                  const package::Application& application) {
  return value_or_fail(driver::HostSession::arena_bytes(application.host_exchange),
                       options.device.package);
}

void check_images_fit_memory(const std::string& call, std::uint64_t input_bytes,
                             std::uint64_t output_bytes, std::uint64_t arena_bytes) {
  const auto refuse_beyond = [&](std::uint64_t room, std::string_view what) {
    if (input_bytes > room || output_bytes > room - input_bytes) {
      fail(fmt::format(
          "{} takes {} bytes of input and gives {} bytes of output, more than the {} bytes of {}",
          call, input_bytes, output_bytes, room, what));
    }
    if (arena_bytes > room - input_bytes - output_bytes) {
      fail(
          fmt::format("the application's host pages take {} bytes and {} takes {} bytes of input "
                      "and gives {} bytes of output, more than the {} bytes of {}",
                      arena_bytes, call, input_bytes, output_bytes, room, what));
    }
  };
  // Unknown: nothing to compare with.
  if (const long pages = sysconf(_SC_PHYS_PAGES); pages > 0) {
    refuse_beyond(
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)),
        "memory this machine has");
  }
  if (rlimit limit{}; getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    refuse_beyond(limit.rlim_cur, "address space this process may use (ulimit -v)");
  }
}

void add_run_command(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand(
      "run", "Bring a device up, load an application and run one of its host calls");
  add_device_options(*run, options->device, DeviceUse::load);
  run->add_option("--call", options->call, "Name of the host call")
      ->required()
      ->type_name(kNameValue);
  run->add_option("-i,--input", options->inputs,
                  "Input image of the call: a file, or - for standard input (default: none); with "
                  "--devices, given once for each input, or a folder of inputs")
      ->type_name(kPathValue);
  run->add_option("-o,--output", options->output,
                  "Where the call's output goes: a file, or - for standard output (the default "
                  "without --repeat and --json); with several inputs, a folder that gets one "
                  "answer file per input, named as the input")
      ->type_name(kPathValue);
  run->add_option("--devices", options->devices,
                  "Spread the calls over several devices, in place of --device: all, or a comma "
                  "list of device nodes")
      ->type_name("all|LIST");
  auto* repeat =
      run->add_option("--repeat", options->repeat,
                      "Run the call N times on one session and print latency and throughput")
          ->transform(number_between(1, kMaxRepeat))
          ->type_name(kNumberValue);
  run->add_option("--warmup", options->warmup,
                  "With --repeat: calls made first and not counted in the figures")
      ->transform(number_between(0, kMaxRepeat))
      ->type_name(kNumberValue)
      ->capture_default_str()
      ->needs(repeat);
  run->add_option("--samples", options->samples,
                  "With --repeat: a file to write each counted call's time to, in nanoseconds, "
                  "one per line")
      ->type_name(kPathValue)
      ->needs(repeat);
  run->add_flag("--json", options->json, "Print the figures as one JSON object");
  run->add_flag("--force-terminal", options->force_terminal,
                "Write the output to standard output even when it is a terminal");
  run->callback([options] {
    options->device.device = device_node(options->device.device);
    run_call(*options);
  });
}

}  // namespace kiv::cli
