// The device pool against floors measured in the same run:
// - the graph call (3 phases, 256 bytes in and out) on a pool of 1, 2 and 4 emulated devices,
//   under the default poll wait, each as a ratio of its throughput to N times that of one
//   device driven directly by one thread (Runtime and HostSession, no pool);
// - the same N devices without the pool, each driven directly by a thread of its own: what the
//   machine gives N devices (on few cores the emulated devices' own threads compete with the
//   callers), and the pool's throughput against it;
// - a call of 1 MiB in and 1 MiB out through a pool of one device, into the caller's memory,
//   against a memcpy of the same 1 MiB.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/emulator/emulated_device.hpp"
#include "kiv/pool/device_pool.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/testing/configuration_image.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/emulated_application.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace kiv;

constexpr std::size_t kGraphBytes = 256;
constexpr std::size_t kCopyBytes = std::size_t{1} << 20;
// Calls per benchmark iteration, for each device of the pool.
constexpr std::size_t kCallsPerDevice = 16;

// One call, "name", with `phases` phases and `bytes` of input and output on pages of their own.
package::Application application(std::size_t bytes, std::uint32_t phases) {
  emulator::TileProgram program;
  const auto size = static_cast<std::uint32_t>(bytes);
  program.pages = {{0, 4096}, {1, size}, {2, size}};
  program.command_page = 0;
  emulator::ProgramCall call;
  call.command = 1;
  call.phases = phases;
  call.key = 33;
  call.inputs = {{1, 0, 0, bytes}};
  call.outputs = {{2, 0, 0, bytes}};
  program.calls = {call};
  const std::vector<std::string> names = {"call"};
  return testing::emulated_application(program, names);
}

[[noreturn]] void fail(const std::string& step, const std::string& error) {
  fmt::print(stderr, "{}: {}\n", step, error);
  std::exit(1);
}

const std::vector<std::uint8_t> kConfiguration = testing::ConfigurationImageBuilder().build();
const std::vector<std::uint8_t> kBootloader =
    testing::bootloader_elf(std::vector<std::uint8_t>(256, 1));

std::string node(std::string_view name, std::size_t k) {
  return fmt::format("/tmp/kiv-pool-bench-{}-{}-{}", name, ::getpid(), k);
}

// One device, brought up and driven by the benchmark's thread.
struct SingleDevice {
  explicit SingleDevice(const package::Application& app, std::string_view name = "single",
                        std::size_t k = 0)
      : emulated(node(name, k)) {
    auto opened = runtime::Runtime::open(emulated.path(), kConfiguration);
    if (!opened) fail("open", opened.error().display());
    runtime.emplace(std::move(*opened));
    if (auto loaded = runtime->load(app, kBootloader, app.host_exchange.startup_mark); !loaded) {
      fail("load", loaded.error().display());
    }
    auto started = runtime->start_session(app);
    if (!started) fail("session", started.error().display());
    session.emplace(std::move(*started));
  }

  emulator::EmulatedDevice emulated;
  std::optional<runtime::Runtime> runtime;
  std::optional<driver::HostSession> session;
};

struct PoolSetup {
  PoolSetup(std::size_t count, const package::Application& app, std::string_view name) {
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < count; ++k) {
      emulated.push_back(std::make_unique<emulator::EmulatedDevice>(node(name, k)));
      paths.push_back(emulated.back()->path());
    }
    auto opened = pool::DevicePool::open(paths, kConfiguration);
    if (!opened) fail("pool open", opened.error().display());
    devices.emplace(std::move(*opened));
    if (auto loaded = devices->load(app, kBootloader); !loaded) {
      fail("pool load", loaded.error().display());
    }
  }

  std::vector<std::unique_ptr<emulator::EmulatedDevice>> emulated;
  std::optional<pool::DevicePool> devices;
};

// The caller's images for `calls` calls of `bytes` each.
struct Images {
  Images(std::size_t calls, std::size_t bytes)
      : input(bytes, 3), outputs(calls, std::vector<std::uint8_t>(bytes)) {
    for (auto& output : outputs) {
      inputs.emplace_back(input);
      output_spans.emplace_back(output);
    }
  }

  std::vector<std::uint8_t> input;
  std::vector<std::vector<std::uint8_t>> outputs;
  std::vector<std::span<const std::uint8_t>> inputs;
  std::vector<std::span<std::uint8_t>> output_spans;
};

// kCallsPerDevice calls on each device per iteration, each device driven by a thread of its own.
void threads_calls(benchmark::State& state, std::vector<std::unique_ptr<SingleDevice>>* devices) {
  std::vector<Images> images;
  for (std::size_t k = 0; k < devices->size(); ++k) images.emplace_back(1, kGraphBytes);
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < devices->size(); ++k) {
      threads.emplace_back([&, k] {
        for (std::size_t call = 0; call < kCallsPerDevice; ++call) {
          if (!(*devices)[k]->session->invoke_into("call", images[k].input, images[k].outputs[0])) {
            failed = true;
          }
        }
      });
    }
    threads.clear();
    if (failed) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * kCallsPerDevice * devices->size()));
}

void single_device(benchmark::State& state, SingleDevice* device) {
  Images images(1, kGraphBytes);
  for (auto _ : state) {
    for (std::size_t k = 0; k < kCallsPerDevice; ++k) {
      if (auto done = device->session->invoke_into("call", images.input, images.outputs[0]);
          !done) {
        state.SkipWithError(done.error().display().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCallsPerDevice));
}

// kCallsPerDevice calls for each device of the pool, spread over them, per iteration.
void pool_calls(benchmark::State& state, PoolSetup* setup, std::size_t bytes) {
  const std::size_t calls = kCallsPerDevice * setup->emulated.size();
  Images images(calls, bytes);
  for (auto _ : state) {
    if (auto done = setup->devices->map_into("call", images.inputs, images.output_spans); !done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * calls));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * calls * bytes));
}

void memcpy_1MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> source(kCopyBytes, 3);
  std::vector<std::uint8_t> target(kCopyBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kCopyBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::initialize_interleaved(argc, argv);

  const package::Application graph = application(kGraphBytes, 3);
  SingleDevice single(graph);
  benchmark::RegisterBenchmark("single_device/graph", single_device, &single)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  constexpr std::size_t kCounts[] = {1, 2, 4};
  std::vector<std::unique_ptr<PoolSetup>> pools;
  for (const std::size_t count : kCounts) {
    PoolSetup* setup =
        pools.emplace_back(std::make_unique<PoolSetup>(count, graph, fmt::format("graph{}", count)))
            .get();
    benchmark::RegisterBenchmark(
        fmt::format("pool/graph/{}", count).c_str(),
        [setup](benchmark::State& state) { pool_calls(state, setup, kGraphBytes); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  constexpr std::size_t kThreadCounts[] = {2, 4};
  std::vector<std::unique_ptr<std::vector<std::unique_ptr<SingleDevice>>>> thread_sets;
  for (const std::size_t count : kThreadCounts) {
    auto* set =
        thread_sets.emplace_back(std::make_unique<std::vector<std::unique_ptr<SingleDevice>>>())
            .get();
    for (std::size_t k = 0; k < count; ++k) {
      set->push_back(std::make_unique<SingleDevice>(graph, fmt::format("threads{}", count), k));
    }
    benchmark::RegisterBenchmark(fmt::format("threads/graph/{}", count).c_str(), threads_calls, set)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  PoolSetup copy(1, application(kCopyBytes, 1), "copy");
  benchmark::RegisterBenchmark("memcpy/1MiB", memcpy_1MiB)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "pool/1MiB/1", [&copy](benchmark::State& state) { pool_calls(state, &copy, kCopyBytes); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  kiv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Time per iteration is for kCallsPerDevice calls per device, so N times one device's
  // throughput over the pool's throughput is the ratio of the times per iteration.
  const double single_time = reporter.times("single_device/graph").real;
  for (const std::size_t count : kCounts) {
    const double pool_time = reporter.times(fmt::format("pool/graph/{}", count)).real;
    fmt::print("pool/graph/{} throughput / ({} x one device's): {} (target >= 0.9)\n", count, count,
               pool_time > 0 && single_time > 0 ? fmt::format("{:.2f}", single_time / pool_time)
                                                : std::string("-"));
  }
  for (const std::size_t count : kThreadCounts) {
    const double threads_time = reporter.times(fmt::format("threads/graph/{}", count)).real;
    const double pool_time = reporter.times(fmt::format("pool/graph/{}", count)).real;
    fmt::print(
        "threads/graph/{0} (no pool) throughput / ({0} x one device's): {1}; pool/graph/{0} "
        "against it: {2}\n",
        count,
        threads_time > 0 && single_time > 0 ? fmt::format("{:.2f}", single_time / threads_time)
                                            : std::string("-"),
        threads_time > 0 && pool_time > 0 ? fmt::format("{:.2f}", threads_time / pool_time)
                                          : std::string("-"));
  }
  const double copy_time = reporter.times("pool/1MiB/1").real / kCallsPerDevice;
  const double memcpy_time = reporter.times("memcpy/1MiB").real;
  const auto mib_per_second = [](double seconds) {
    return seconds > 0 ? fmt::format("{:.0f} MiB/s", 1.0 / seconds) : std::string("-");
  };
  fmt::print("pool/1MiB/1: {} per call, memcpy {}; memcpy time / call time: {}\n",
             mib_per_second(copy_time), mib_per_second(memcpy_time),
             copy_time > 0 ? fmt::format("{:.3f}", memcpy_time / copy_time) : std::string("-"));
  benchmark::Shutdown();
  return 0;
}
