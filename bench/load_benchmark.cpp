// Loading 2048 tiles whose images are the largest the secondary bootloader accepts (643
// frames each) onto an emulated device that acknowledges every batch without reading it,
// against a floor measured in the same run: a memcpy of all image bytes into a
// transport-sized buffer, batch by batch. A second floor creates that buffer afresh for every
// pass, as each load creates its transport, so that the cost of mapping and first touching
// 42 MB (large on virtual machines that fault every new page in separately) shows apart from
// the loader's own work.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framing.hpp"
#include "host_buffer.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/loader.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "kiv/package/application.hpp"
#include "kiv/testing/elf_writer.hpp"

namespace {

using namespace kiv;

constexpr std::size_t kTiles = 2048;
constexpr std::size_t kImageBytes = driver::kMaximumTileFrames * driver::kFramePayloadBytes;

const package::Application& largest_application() {
  static const package::Application app = [] {
    package::Application built;
    built.tiles.reserve(kTiles);
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
      package::Segment segment{driver::kImageBaseAddress, kImageBytes,
                               std::vector<std::uint8_t>(kImageBytes), 0};
      for (std::size_t i = 0; i < kImageBytes; i += 64) {
        segment.data[i] = static_cast<std::uint8_t>(tile + i / 64);
      }
      package::TileImage image;
      image.physical_tile = tile;
      image.segments.push_back(std::move(segment));
      built.tiles.push_back(std::move(image));
    }
    return built;
  }();
  return app;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Copies every tile's image bytes into `transport`, batch by batch.
void copy_batches(const package::Application& app, std::uint8_t* transport) {
  for (std::size_t first = 0; first < kTiles; first += driver::kTilesPerBatch) {
    std::size_t cursor = driver::kFrameAreaOffset;
    for (std::size_t slot = 0; slot < driver::kTilesPerBatch; ++slot) {
      const std::vector<std::uint8_t>& data = app.tiles[first + slot].segments[0].data;
      std::memcpy(transport + cursor, data.data(), data.size());
      cursor += data.size();
    }
    benchmark::ClobberMemory();
  }
}

void floor_copy(benchmark::State& state) {
  const package::Application& app = largest_application();
  auto transport = driver::HostBuffer::create(driver::kTransportBytes).value();
  for (auto _ : state) copy_batches(app, transport.bytes_mut().data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTiles * kImageBytes));
}

void floor_copy_fresh_transport(benchmark::State& state) {
  const package::Application& app = largest_application();
  for (auto _ : state) {
    auto transport = driver::HostBuffer::create(driver::kTransportBytes).value();
    copy_batches(app, transport.bytes_mut().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTiles * kImageBytes));
}

// The emulated device, opened, with a loader over it. It lives for the whole run: its device
// thread polls the register window, and every measurement, floors included, shares the
// machine with it alike.
struct EmulatedLoad {
  emulator::EmulatedDevice emulated;
  driver::Device device;
  driver::Loader loader;

  static emulator::Options options() {
    emulator::Options options;
    options.acknowledge_without_reading = true;
    return options;
  }
  EmulatedLoad()
      : emulated(fmt::format("/tmp/kiv-load-bench-{}", getpid()), options()),
        device(driver::Device::open(emulated.path()).value()),
        loader(driver::Loader::create(
                   device, testing::bootloader_elf(std::vector<std::uint8_t>(1024, 0x5A)))
                   .value()) {}
};

// `peak_rss_before_kib`: the process's peak memory before the first load.
void loader_load(benchmark::State& state, const EmulatedLoad* setup, long peak_rss_before_kib) {
  const package::Application& app = largest_application();
  for (auto _ : state) {
    if (auto loaded = setup->loader.load(app, 0); !loaded) {
      state.SkipWithError(loaded.error().display().c_str());
      break;
    }
  }
  // Growth of the process's peak memory over all loads so far: the transport, and what the
  // load needs beyond it.
  state.counters["peak_rss_growth_MiB"] =
      static_cast<double>(peak_rss_kib() - peak_rss_before_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTiles * kImageBytes));
}

// Remembers each benchmark's real time per iteration, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      // With --benchmark_repetitions the fastest repetition counts: other programs on the
      // machine only ever add time.
      const auto [entry, added] =
          seconds_.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
      if (!added) entry->second = std::min(entry->second, run.GetAdjustedRealTime());
    }
  }
  double time(const std::string& name) const {
    const auto found = seconds_.find(name);
    return found == seconds_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  largest_application();  // built once, outside the timings
  const EmulatedLoad setup;
  // The load runs first, so that its peak-memory growth is measured in a fresh process.
  benchmark::RegisterBenchmark("loader_load", loader_load, &setup, peak_rss_kib())
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("floor_copy", floor_copy)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("floor_copy_fresh_transport", floor_copy_fresh_transport)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double load = reporter.time("loader_load");
  const double floor = reporter.time("floor_copy");
  const double fresh = reporter.time("floor_copy_fresh_transport");
  if (load > 0 && floor > 0 && fresh > 0) {
    std::printf("Loader::load / memcpy floor: %.2fx (target <= 1.50x)\n", load / floor);
    std::printf("Loader::load / memcpy into a fresh transport: %.2fx\n", load / fresh);
  }
  benchmark::Shutdown();
  return 0;
}
