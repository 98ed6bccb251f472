// Application::read of a 512 MiB package (2048 tiles of 256 KiB) from a file in the page
// cache, stream form and file form, against a floor measured in the same run: read(2) of the
// same file into freshly allocated memory. The file is written to a temporary directory at
// start and removed at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capnp_codec.hpp"
#include "kiv/package/application.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace kiv;

constexpr std::uint32_t kTiles = 2048;
// A multiple of 8, which the fill loop in BenchmarkPackage relies on: it writes whole 8-byte
// words, the last at offset 262136, ending exactly at the end of the segment.
constexpr std::uint32_t kSegmentBytes = 256 * 1024;

// The package file, written through the builder straight from the segment data.
class BenchmarkPackage {
 public:
  // Builds the package in two steps so that the image bytes exist only once in memory: a shape
  // with empty segments goes through write_application, then each segment's data is allocated and
  // filled inside the message itself. The message is freed on return, before any timing starts.
  BenchmarkPackage() {
    // mkdtemp overwrites the six X characters in place, so the string has to be mutable and holds
    // the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ / "large.kivpkg";

    package::Application shape;
    shape.compiler_version = "benchmark";
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
      shape.tiles.push_back(
          package::TileImage{.physical_tile = tile,
                             .entry_point = 0,
                             .command_address = 0,
                             .diagnostic_address = 0,
                             .segments = {package::Segment{.address = package::kTileMemoryStart,
                                                           .memory_size = kSegmentBytes,
                                                           .data = {},
                                                           .flags = 0}}});
    }
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<package::schema::Application>();
    package::write_application(shape, root);
    auto tiles = root.getTiles();
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
      // The shape left this field empty; initData allocates its bytes in the message and returns a
      // writable view of them.
      auto data = tiles[tile].getSegments()[0].initData(kSegmentBytes);
      for (std::uint32_t i = 0; i < kSegmentBytes; i += 8) {
        // The tile goes in the upper half and the byte offset in the lower, so no two words of the
        // package are equal: tile 3 at offset 16 gives 0x0000000300000010.
        const std::uint64_t word = std::uint64_t{tile} << 32 | i;
        std::memcpy(data.begin() + i, &word, sizeof(word));
      }
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path_.string());
    capnp::writeMessageToFd(fd, message);
    ::close(fd);
    // Includes the message's framing and metadata, so the reported byte rates count slightly more
    // than the segment data.
    size_ = std::filesystem::file_size(path_);
  }
  ~BenchmarkPackage() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would remove the same directory a second time, and while the other object still needs
  // it.
  BenchmarkPackage(const BenchmarkPackage&) = delete;
  BenchmarkPackage& operator=(const BenchmarkPackage&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uintmax_t size() const { return size_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::uintmax_t size_ = 0;
};

// Opening, sizing, allocating, closing and freeing all happen inside the timed loop, because the
// measured reads also open the file and build their result afresh on each pass.
void read_floor(benchmark::State& state, const BenchmarkPackage* file) {
  for (auto _ : state) {
    const int fd = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    ::fstat(fd, &status);
    const auto size = static_cast<std::size_t>(status.st_size);
    // Plain new char[size] leaves the bytes uninitialized, so read is the first to touch the
    // pages. std::make_unique would zero them first and inflate the floor.
    const std::unique_ptr<char[]> buffer(new char[size]);
    std::size_t done = 0;
    while (done < size) {
      // One read may return less than asked for, so the loop continues from the bytes already
      // received.
      const ssize_t count = ::read(fd, buffer.get() + done, size - done);
      // Zero means end of file and a negative count an error; both leave done below size, which is
      // reported after the loop.
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
    if (done != size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->size()));
}

// The stream is opened and the application destroyed within each iteration, so both count towards
// the time.
void read_stream(benchmark::State& state, const BenchmarkPackage* file) {
  for (auto _ : state) {
    std::ifstream stream(file->path(), std::ios::binary);
    const auto application = package::Application::read(stream);
    if (!application) state.SkipWithError(fmt::format("{}", application.error()).c_str());
    benchmark::DoNotOptimize(application->tiles.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->size()));
}

void read_mapped_file(benchmark::State& state, const BenchmarkPackage* file) {
  for (auto _ : state) {
    const auto application = package::Application::read_file(file->path());
    if (!application) state.SkipWithError(fmt::format("{}", application.error()).c_str());
    benchmark::DoNotOptimize(application->tiles.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->size()));
}

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::initialize_interleaved(argc, argv);
  // The registered benchmarks keep a pointer to this object, so it must outlive
  // RunSpecifiedBenchmarks; the temporary directory goes when main returns.
  const BenchmarkPackage file;
  fmt::print("package file: {} MiB, {} tiles of {} KiB\n", file.size() >> 20, kTiles,
             kSegmentBytes >> 10);
  // The names double as keys for the reporter lookups below and must match them exactly. The
  // reporter files times under the bare function name, without the suffix that UseRealTime adds to
  // the printed one.
  for (const auto& [name, function] :
       {std::pair{"read(2) floor", &read_floor},
        std::pair{"Application::read (stream)", &read_stream},
        std::pair{"Application::read_file (mapped)", &read_mapped_file}}) {
    benchmark::RegisterBenchmark(name, function, &file)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  kiv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Real time is the measure; CPU time (which includes the kernel's page-fault work) is
  // printed beside it because it is steadier on a loaded machine.
  const auto floor = reporter.times("read(2) floor");
  // times returns zeros for a benchmark that did not run, for example one excluded by a filter, so
  // without a floor no ratio is printed. If only a read form is missing, its ratio shows as 0.00.
  if (floor.real > 0 && floor.cpu > 0) {
    const auto stream = reporter.times("Application::read (stream)");
    const auto mapped = reporter.times("Application::read_file (mapped)");
    fmt::print("stream form / read(2) floor: {:.2f} real, {:.2f} CPU (target <= 1.5)\n",
               stream.real / floor.real, stream.cpu / floor.cpu);
    fmt::print("file form / read(2) floor:   {:.2f} real, {:.2f} CPU (target <= 1.2)\n",
               mapped.real / floor.real, mapped.cpu / floor.cpu);
  }
  benchmark::Shutdown();
  return 0;
}
