// Host exchange against floors measured in the same run:
// - copy_input and copy_output of a call whose slices carry 64 MiB, 4 KiB or 1 MiB each,
//   scattered over 16 pages, each pass resolving the call first as a session does, against one
//   memcpy of the same 64 MiB between the same memory (for copy_output into a freshly allocated
//   image, as copy_output allocates one per call);
// - one phase of a call against the emulated device, answered by a test-side responder as
//   fast as it can, against one bare 100 us poll sleep of the calling thread;
// - the same against the emulated device's own program, loaded into tile 0 by the loader,
//   under each wait policy (the device spinning too for spin), with the CPU time each costs;
// - for each of those, the fastest phase: the quickest of many one-phase calls timed one by one
//   (the median says what a phase usually costs, the fastest what the path can do);
// - a call of 1 MiB in and 1 MiB out with one phase, through invoke (a fresh output image per
//   call) against invoke_into (the same caller's memory every call).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host_buffer.hpp"
#include "host_data.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/driver/loader.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "kiv/emulator/tile_program.hpp"
#include "kiv/package/device_facts.hpp"
#include "kiv/testing/device_responder.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "ratio_reporter.hpp"
#include "resolved_call.hpp"

namespace {

using namespace kiv;

constexpr std::size_t kTotalBytes = std::size_t{64} << 20;
constexpr std::uint32_t kPages = 16;
constexpr std::size_t kPageBytes = kTotalBytes / kPages;
constexpr std::uint32_t kPhases = 100;

// 64 MiB of slices of `slice_bytes` each: image slice i lies on page i % 16, so that
// consecutive slices of the image land on different pages.
struct ScatteredCall {
  explicit ScatteredCall(std::size_t slice_bytes)
      : arena(driver::HostBuffer::create(kTotalBytes).value()), image(kTotalBytes) {
    for (std::uint32_t page = 0; page < kPages; ++page) {
      pages.emplace(page, driver::HostPageRange{page * kPageBytes, kPageBytes});
    }
    const std::size_t count = kTotalBytes / slice_bytes;
    for (std::size_t i = 0; i < count; ++i) {
      const package::HostSlice slice{static_cast<std::uint32_t>(i % kPages),
                                     (i / kPages) * slice_bytes, i * slice_bytes, slice_bytes};
      call.inputs.push_back(slice);
      call.outputs.push_back(slice);
    }
    call.name = "scattered";
    for (std::size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<std::uint8_t>(i);
  }

  // The call resolved against the arena, as a session resolves it for each invocation.
  driver::ResolvedCall resolved() const {
    return driver::resolve_host_call(pages, arena.size(), package::HostExchange{}, call,
                                     image.size())
        .value();
  }

  driver::HostBuffer arena;
  driver::HostPageMap pages;
  package::HostCall call;
  std::vector<std::uint8_t> image;
};

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

void memcpy_into_arena(benchmark::State& state, ScatteredCall* data) {
  for (auto _ : state) {
    std::memcpy(data->arena.bytes_mut().data(), data->image.data(), kTotalBytes);
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void copy_input(benchmark::State& state, ScatteredCall* data) {
  for (auto _ : state) {
    driver::copy_input(data->arena.bytes_mut(), data->resolved(), data->image);
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

// A fresh image per pass, first touched by the copy, as copy_output's own.
void memcpy_into_fresh_image(benchmark::State& state, ScatteredCall* data) {
  for (auto _ : state) {
    const auto image = std::make_unique_for_overwrite<std::uint8_t[]>(kTotalBytes);
    std::memcpy(image.get(), data->arena.bytes().data(), kTotalBytes);
    benchmark::DoNotOptimize(image.get());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void copy_output(benchmark::State& state, ScatteredCall* data) {
  for (auto _ : state) {
    const auto image = driver::copy_output(data->arena.bytes(), data->resolved());
    if (!image) {
      state.SkipWithError(image.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(image->data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

constexpr std::size_t kCallBytes = std::size_t{1} << 20;

// An emulated device, opened, with a started session over `exchange`, and a responder that
// clears 0x3030 as soon as it sees the host's 1.
// The fastest of the one-phase calls a benchmark timed one by one: the fastest phase, wait
// and answer included, that the run saw.
struct FastestPhase {
  std::chrono::nanoseconds time = std::chrono::nanoseconds::max();

  // Invokes "one" as often as `state` asks, timing each call.
  void measure(benchmark::State& state, driver::HostSession& session) {
    for (auto _ : state) {
      const auto begin = std::chrono::steady_clock::now();
      if (auto output = session.invoke("one", {}); !output) {
        state.SkipWithError(output.error().display().c_str());
        break;
      }
      time = std::min<std::chrono::nanoseconds>(time, std::chrono::steady_clock::now() - begin);
    }
  }

  std::string text() const {
    return time == std::chrono::nanoseconds::max()
               ? std::string("-")
               : fmt::format("{:.1f} us", static_cast<double>(time.count()) / 1e3);
  }
};

struct EmulatedSession {
  // The call "step" has 100 phases and no data; "one" (command 1) has one phase.
  static package::HostExchange protocol() {
    package::HostExchange exchange;
    exchange.pages = {{0, 4096}};
    exchange.attach_order = {0};
    package::HostCall step;
    step.name = "step";
    step.phases = kPhases;
    package::HostCall one;
    one.name = "one";
    one.command = 1;
    one.phases = 1;
    exchange.calls = {step, one};
    return exchange;
  }

  // The call "copy" has one phase, 1 MiB of input on page 1 and 1 MiB of output on page 2.
  static package::HostExchange copy_protocol() {
    package::HostExchange exchange;
    exchange.pages = {{0, 4096}, {1, kCallBytes}, {2, kCallBytes}};
    exchange.attach_order = {0, 1, 2};
    package::HostCall copy;
    copy.name = "copy";
    copy.phases = 1;
    copy.inputs = {{1, 0, 0, static_cast<std::uint32_t>(kCallBytes)}};
    copy.outputs = {{2, 0, 0, static_cast<std::uint32_t>(kCallBytes)}};
    exchange.calls = {copy};
    return exchange;
  }

  EmulatedSession(const package::HostExchange& exchange, std::string_view name)
      : emulated(fmt::format("/tmp/kiv-host-bench-{}-{}", name, ::getpid())),
        device(driver::Device::open(emulated.path()).value()),
        responder(emulated, {.record = false}),
        session(driver::HostSession::create(device, exchange).value()) {
    if (auto started = session.start(); !started) {
      fmt::print(stderr, "session start: {}\n", started.error());
      std::exit(1);
    }
  }

  emulator::EmulatedDevice emulated;
  driver::Device device;
  testing::DeviceResponder responder;
  driver::HostSession session;
  FastestPhase fastest;
};

// The same session, answered by the device program of a loaded package: 64 tiles, tile 0
// holding a program whose call "step" has 100 phases.
struct ProgramSession {
  static package::Application application() {
    emulator::TileProgram program;
    program.pages = {{0, 4096}};
    emulator::ProgramCall step;
    step.phases = kPhases;
    emulator::ProgramCall one;
    one.command = 1;
    one.phases = 1;
    program.calls = {step, one};
    const std::vector<std::uint8_t> bytes = emulator::encode_tile_program(program);
    package::Application app;
    for (std::uint32_t physical = 0; physical < 64; ++physical) {
      const std::vector<std::uint8_t> data = physical == 0 ? bytes : std::vector<std::uint8_t>(1);
      const auto size = static_cast<std::uint32_t>(data.size());
      app.tiles.push_back(
          {physical, 0, 0, 0, {package::Segment{package::kImageBaseAddress, size, data, 0}}});
    }
    app.host_exchange = EmulatedSession::protocol();
    return app;
  }

  static emulator::Options device_options(driver::WaitPolicy policy) {
    emulator::Options options;
    options.spin = policy == driver::WaitPolicy::spin;
    return options;
  }

  explicit ProgramSession(driver::WaitPolicy policy)
      : emulated(fmt::format("/tmp/kiv-program-bench-{}-{}", ::getpid(), static_cast<int>(policy)),
                 device_options(policy)),
        device(driver::Device::open(emulated.path()).value()) {
    device.set_wait_policy(policy);
    const package::Application app = application();
    const std::vector<std::uint8_t> bootloader(256, 1);
    auto loader = driver::Loader::create(device, testing::bootloader_elf(bootloader));
    if (!loader) fail("bootloader", loader.error());
    if (auto loaded = loader->load(app, 1); !loaded) fail("load", loaded.error());
    auto created = driver::HostSession::create(device, app.host_exchange);
    if (!created) fail("session", created.error());
    session.emplace(std::move(*created));
    if (auto started = session->start(); !started) fail("session start", started.error());
  }

  [[noreturn]] static void fail(const char* step, const driver::DriverError& error) {
    fmt::print(stderr, "program session, {}: {}\n", step, error);
    std::exit(1);
  }

  emulator::EmulatedDevice emulated;
  driver::Device device;
  std::optional<driver::HostSession> session;
  FastestPhase fastest;
};

void program_phase(benchmark::State& state, ProgramSession* setup) {
  for (auto _ : state) {
    if (auto output = setup->session->invoke("step", {}); !output) {
      state.SkipWithError(output.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhases));
}

void phase(benchmark::State& state, EmulatedSession* setup) {
  for (auto _ : state) {
    if (auto output = setup->session.invoke("step", {}); !output) {
      state.SkipWithError(output.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhases));
}

const std::vector<std::uint8_t> kCallInput(kCallBytes, 3);

void invoke_1MiB(benchmark::State& state, EmulatedSession* setup) {
  for (auto _ : state) {
    auto output = setup->session.invoke("copy", kCallInput);
    if (!output) {
      state.SkipWithError(output.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(output->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCallBytes));
}

void invoke_into_1MiB(benchmark::State& state, EmulatedSession* setup) {
  std::vector<std::uint8_t> output(kCallBytes);
  for (auto _ : state) {
    if (auto done = setup->session.invoke_into("copy", kCallInput, output); !done) {
      state.SkipWithError(done.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCallBytes));
}

void poll_sleep(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kPhases; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhases));
}

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::initialize_interleaved(argc, argv);

  std::vector<std::pair<std::string, std::unique_ptr<ScatteredCall>>> calls;
  for (const std::size_t slice_bytes : {std::size_t{4096}, std::size_t{1} << 20}) {
    const std::string suffix = fmt::format("/{}KiB_slices", slice_bytes >> 10);
    ScatteredCall* data =
        calls.emplace_back(suffix, std::make_unique<ScatteredCall>(slice_bytes)).second.get();
    benchmark::RegisterBenchmark(("memcpy_into_arena" + suffix).c_str(), memcpy_into_arena, data)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("copy_input" + suffix).c_str(), copy_input, data)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("memcpy_into_fresh_image" + suffix).c_str(),
                                 memcpy_into_fresh_image, data)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("copy_output" + suffix).c_str(), copy_output, data)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  EmulatedSession setup(EmulatedSession::protocol(), "step");
  benchmark::RegisterBenchmark("poll_sleep", poll_sleep)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("phase", phase, &setup)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "one_phase",
      [&setup](benchmark::State& state) { setup.fastest.measure(state, setup.session); })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  std::vector<std::unique_ptr<ProgramSession>> program_setups;
  for (const auto& [name, policy] : driver::kWaitPolicies) {
    ProgramSession* program_setup =
        program_setups.emplace_back(std::make_unique<ProgramSession>(policy)).get();
    benchmark::RegisterBenchmark(fmt::format("program_phase/{}", name).c_str(), program_phase,
                                 program_setup)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(fmt::format("program_one_phase/{}", name).c_str(),
                                 [program_setup](benchmark::State& state) {
                                   program_setup->fastest.measure(state, *program_setup->session);
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }

  EmulatedSession copy_setup(EmulatedSession::copy_protocol(), "copy");
  benchmark::RegisterBenchmark("invoke/1MiB", invoke_1MiB, &copy_setup)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("invoke_into/1MiB", invoke_into_1MiB, &copy_setup)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();

  kiv::bench::RatioReporter reporter;
  using Times = kiv::bench::RatioReporter::Times;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Real time is the measure; for the copies, CPU time (which includes the kernel's work on
  // first touches) is printed beside it because it is steadier on a loaded machine.
  const auto ratio = [&](const std::string& measured, const std::string& floor,
                         double Times::*member) {
    const double m = reporter.times(measured).*member;
    const double f = reporter.times(floor).*member;
    return m > 0 && f > 0 ? fmt::format("{:.2f}", m / f) : std::string("-");
  };
  const auto copy_ratios = [&](const std::string& measured, const std::string& floor) {
    return fmt::format("{} real, {} CPU", ratio(measured, floor, &Times::real),
                       ratio(measured, floor, &Times::cpu));
  };
  for (const auto& [suffix, data] : calls) {
    fmt::print("copy_input{} / memcpy: {} (target <= 1.1)\n", suffix,
               copy_ratios("copy_input" + suffix, "memcpy_into_arena" + suffix));
    fmt::print("copy_output{} / memcpy into a fresh image: {} (target <= 1.1)\n", suffix,
               copy_ratios("copy_output" + suffix, "memcpy_into_fresh_image" + suffix));
  }
  fmt::print("phase / 100 us poll sleep: {} real (target <= 1.3); fastest phase {}\n",
             ratio("phase", "poll_sleep", &Times::real), setup.fastest.text());
  // Per phase (the median repetition), against the nominal interval: real time, and the CPU
  // time the waiting thread spent (the device thread's is not counted).
  for (std::size_t index = 0; index < driver::kWaitPolicies.size(); ++index) {
    const std::string measured = fmt::format("program_phase/{}", driver::kWaitPolicies[index].name);
    const auto& times = reporter.times(measured);
    fmt::print(
        "{}: {:.1f} us per phase real, {:.1f} us CPU; / 100 us: {:.2f}; / poll sleep: {}; "
        "fastest phase {}\n",
        measured, times.real / kPhases * 1e6, times.cpu / kPhases * 1e6, times.real / kPhases * 1e4,
        ratio(measured, "poll_sleep", &Times::real), program_setups[index]->fastest.text());
  }
  fmt::print("targets: poll <= 1.3 x 100 us, spin <= 10 us per phase\n");
  fmt::print("invoke_into/1MiB / invoke/1MiB: {} real, {} CPU\n",
             ratio("invoke_into/1MiB", "invoke/1MiB", &Times::real),
             ratio("invoke_into/1MiB", "invoke/1MiB", &Times::cpu));
  benchmark::Shutdown();
  return 0;
}
