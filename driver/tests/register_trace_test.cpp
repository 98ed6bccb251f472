// The register trace: a load's trace against what the emulated device observed, the bulk and
// every-word forms of the bootloader upload, polls folded into one record, and trace files that
// cannot be written.
#include "kiv/driver/register_trace.hpp"
#include "fnv1a64.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_device_fixture.hpp"
#include "framing.hpp"
#include "kiv/driver/loader.hpp"
#include "kiv/log/capturing_sink.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

using driver::testing::EmulatedDeviceTest;
using driver::testing::outcome;
using nlohmann::json;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 13 + i * 5);
  return bytes;
}

// Two batches of tiles whose images differ, so that each batch has its own checksum.
package::Application two_batches() {
  package::Application app;
  for (std::uint32_t tile = 0; tile < 2 * kTilesPerBatch; ++tile) {
    const std::uint32_t bytes = 200 + tile * 40;
    package::TileImage image;
    image.physical_tile = tile;
    image.segments.push_back(package::Segment{kImageBaseAddress, bytes, pattern(bytes, tile), 0});
    app.tiles.push_back(std::move(image));
  }
  return app;
}

std::vector<json> trace_lines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<json> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
  return lines;
}

std::string hex(std::uint64_t value) {
  return fmt::format("0x{:x}", value);
}

class RegisterTraceTest : public EmulatedDeviceTest {
 protected:
  // Opens the device with a trace into the test's folder in `detail`.
  void open_traced(RegisterTrace::Detail detail) {
    auto trace = RegisterTrace::create((folder_ / "trace.jsonl").string(), detail);
    ASSERT_TRUE(trace.has_value()) << trace.error().debug();
    trace_ = *trace;
    auto device = Device::open(emulated_.path(), trace_);
    ASSERT_TRUE(device.has_value()) << device.error().debug();
    device_.emplace(std::move(*device));
  }

  // Loads `app` with a bootloader of 2 KiB and returns the trace's lines.
  std::vector<json> load_and_read(const package::Application& app) {
    const auto loader = Loader::create(*device_, kiv::testing::bootloader_elf(bootloader_));
    EXPECT_TRUE(loader.has_value());
    EXPECT_EQ(outcome(loader->load(app, 0)), "ok");
    EXPECT_TRUE(trace_->finish().has_value());
    return trace_lines(folder_ / "trace.jsonl");
  }

  kiv::testing::TempDir folder_;
  std::shared_ptr<RegisterTrace> trace_;
  std::vector<std::uint8_t> bootloader_ = pattern(2048, 7);
};

TEST_F(RegisterTraceTest, LoadTraceMatchesWhatTheDeviceObserved) {
  ASSERT_NO_FATAL_FAILURE(open_traced(RegisterTrace::Detail::bulk));
  const std::vector<json> lines = load_and_read(two_batches());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], json::parse(R"({"format":"kiv register trace","version":1,
                                      "detail":"bulk","checksum":"fnv1a64"})"));

  // The marks the host wrote, with the operation each belongs to, are the marks the device saw.
  std::vector<std::uint32_t> marks;
  std::vector<std::string> mark_operations;
  std::vector<emulator::TransportBatch> batches;
  std::vector<json> uploads;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const json& line = lines[i];
    if (line["access"] == "transport" && line["operation"] != "execute sentinel") {
      batches.push_back({line["length"].get<std::size_t>(),
                         std::stoull(line["fnv1a64"].get<std::string>(), nullptr, 16)});
    } else if (line["access"] == "write" && line["offset"] == hex(registers::kMarkRegister) &&
               line["value"] != "0x0") {
      marks.push_back(
          static_cast<std::uint32_t>(std::stoul(line["value"].get<std::string>(), nullptr, 16)));
      mark_operations.push_back(line["operation"]);
      EXPECT_EQ(line["register"], "hsp mark");
    } else if (line.value("offset", "") == hex(registers::kAutoloaderData)) {
      uploads.push_back(line);
    }
  }
  EXPECT_EQ(marks, emulated_.observed_marks());
  EXPECT_EQ(mark_operations, (std::vector<std::string>{"load batch 0", "load batch 1",
                                                       "execute sentinel", "final mark"}));
  // Each batch handed over is, by length and checksum, the batch the device read.
  EXPECT_EQ(batches, emulated_.transport_batches());
  // The upload is one record of the padded image, not a record per word.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["length"], bootloader_.size());
  EXPECT_EQ(uploads[0]["fnv1a64"], fmt::format("0x{:016x}", fnv1a64(bootloader_)));
  EXPECT_EQ(uploads[0]["operation"], "install bootloader");
}

TEST_F(RegisterTraceTest, EveryWordDetailRecordsEachUploadWordInOrder) {
  ASSERT_NO_FATAL_FAILURE(open_traced(RegisterTrace::Detail::every_word));
  const std::vector<json> lines = load_and_read(two_batches());
  std::vector<std::string> words;
  for (const json& line : lines) {
    if (line.contains("offset") && line["offset"] == hex(registers::kAutoloaderData)) {
      words.push_back(line["value"]);
    }
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < bootloader_.size(); i += 4) {
    expected.push_back(hex(std::uint32_t{bootloader_[i]} | std::uint32_t{bootloader_[i + 1]} << 8 |
                           std::uint32_t{bootloader_[i + 2]} << 16 |
                           std::uint32_t{bootloader_[i + 3]} << 24));
  }
  EXPECT_EQ(words, expected);
}

// Equal reads in a row are one record with their count, but for a poll's first two reads,
// written as the poll begins; anything between them, or a new operation, ends the run.
TEST(RegisterTraceRecords, FoldsRunsOfEqualReads) {
  const kiv::testing::TempDir folder;
  const auto path = folder / "trace.jsonl";
  {
    const auto trace = RegisterTrace::create(path.string(), RegisterTrace::Detail::bulk).value();
    trace->set_operation("call \"g\"\n phase 0");
    for (const auto& [offset, value] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0x3030, 1}, {0x3030, 1}, {0x3030, 1}, {0x3030, 0}, {0x302C, 0}, {0x3030, 0}}) {
      trace->record_read(offset, value);
    }
    trace->record_write(0x1234, 5);
    trace->record_read(0x3030, 0);
    trace->set_operation("call \"g\"\n phase 1");
    trace->record_read(0x3030, 0);
  }
  std::vector<std::string> summary;
  for (const json& line : trace_lines(path)) {
    if (!line.contains("t_ns")) continue;
    summary.push_back(fmt::format("{} {} {} {} {}", line["operation"].get<std::string>(),
                                  line["access"].get<std::string>(),
                                  line["offset"].get<std::string>(),
                                  line["value"].get<std::string>(), line.value("count", 1)));
  }
  const std::string phase0 = "call \"g\"\n phase 0";
  const std::string phase1 = "call \"g\"\n phase 1";
  EXPECT_EQ(summary, (std::vector<std::string>{
                         phase0 + " read 0x3030 0x1 2", phase0 + " read 0x3030 0x1 1",
                         phase0 + " read 0x3030 0x0 1", phase0 + " read 0x302c 0x0 1",
                         phase0 + " read 0x3030 0x0 1", phase0 + " write 0x1234 0x5 1",
                         phase0 + " read 0x3030 0x0 1", phase1 + " read 0x3030 0x0 1"}));
}

// The file of a program killed in a wait shows the wait: its beginning at once, then how long
// it went on, at least every second.
TEST(RegisterTraceRecords, APollIsOnFileWhileItGoesOn) {
  const kiv::testing::TempDir folder;
  const auto path = folder / "trace.jsonl";
  const auto trace = RegisterTrace::create(path.string(), RegisterTrace::Detail::bulk).value();
  trace->set_operation("call g phase 0");
  trace->record_write(0x3030, 1);
  const auto polled = [&] {
    std::uint64_t reads = 0;
    for (const json& line : trace_lines(path)) {
      if (line.value("access", "") == "read" && line["value"] == "0x1")
        reads += line.value("count", 1);
    }
    return reads;
  };
  trace->record_read(0x3030, 1);
  EXPECT_EQ(polled(), 0u);
  trace->record_read(0x3030, 1);
  EXPECT_EQ(polled(), 2u);
  std::uint64_t reads = 2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  while (std::chrono::steady_clock::now() < until) {
    trace->record_read(0x3030, 1);
    ++reads;
  }
  trace->record_read(0x3030, 1);
  ++reads;
  EXPECT_GT(polled(), 2u);
  EXPECT_LE(polled(), reads);
  EXPECT_TRUE(trace->finish().has_value());
  EXPECT_EQ(polled(), reads);
  EXPECT_EQ(trace_lines(path).back()["operation"], "call g phase 0");
}

TEST(RegisterTraceRecords, RefusesFilesThatCannotBeWritten) {
  const kiv::testing::TempDir folder;
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {folder.path().string(), driver::testing::io("open register trace", EISDIR)},
      {(folder / "missing" / "trace").string(), driver::testing::io("open register trace", ENOENT)},
      {"/dev/full", driver::testing::io("write register trace", ENOSPC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(RegisterTrace::create(c.path, RegisterTrace::Detail::bulk)), c.error);
  }
}

// A write lost part-way (here to a pipe nobody reads any more) stops the trace, is logged once
// and kept for finish(); the device's own accesses go on.
TEST_F(RegisterTraceTest, ALostWriteIsReportedOnceAndTheDeviceGoesOn) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  base::FileDescriptor reader(ends[0]);
  const base::FileDescriptor writer(ends[1]);
  auto trace = RegisterTrace::create(fmt::format("/proc/self/fd/{}", writer.get()),
                                     RegisterTrace::Detail::bulk);
  ASSERT_TRUE(trace.has_value()) << trace.error().debug();
  auto device = Device::open(emulated_.path(), *trace);
  ASSERT_TRUE(device.has_value()) << device.error().debug();
  device_.emplace(std::move(*device));
  reader = base::FileDescriptor();

  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const log::CapturingSink sink;
  for (std::uint32_t value = 0; value < 3; ++value) {
    ASSERT_EQ(outcome(device_->write_config(registers::kStreamingConfig, value)), "ok");
    const auto finished = (*trace)->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), std::errc::broken_pipe);
  }
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(emulated_.read_register(registers::kStreamingConfig), 2u);
  const auto warnings = sink.find("register trace lost");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "Broken pipe");
}

// The variable traces any program's device. A second open while the first device traces into
// the file, failing or not, leaves the file to the first; a trace that cannot be written fails
// the open, the node closed again.
TEST_F(EmulatedDeviceTest, OpenTracesIntoTheFileTheEnvironmentNames) {
  const kiv::testing::TempDir folder;
  const std::string path = (folder / "env.jsonl").string();
  ASSERT_EQ(::setenv(std::string(kRegisterTraceVariable).c_str(), path.c_str(), 1), 0);
  {
    auto device = Device::open(emulated_.path());
    ASSERT_TRUE(device.has_value()) << device.error().debug();
    ASSERT_EQ(outcome(device->write_config(registers::kStreamingConfig, 0x800)), "ok");
    ASSERT_TRUE(device->register_trace()->finish().has_value());
    EXPECT_EQ(outcome(Device::open((folder / "missing").string())),
              driver::testing::io("open KIV device", ENOENT));
    // A look, since the first open holds the device against another open for work.
    EXPECT_EQ(outcome(Device::open(emulated_.path(), nullptr, OpenFor::look)),
              driver::testing::io("register trace in use", EWOULDBLOCK));
    ASSERT_EQ(outcome(device->write_config(registers::kStreamingConfig, 0x801)), "ok");
  }
  EXPECT_EQ(emulated_.audit().open_descriptors, 0u);
  const std::vector<json> lines = trace_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["register"], "streaming config");
  EXPECT_EQ(lines[1]["value"], "0x800");
  EXPECT_EQ(lines[2]["value"], "0x801");

  ASSERT_EQ(::setenv(std::string(kRegisterTraceVariable).c_str(), "/dev/full", 1), 0);
  EXPECT_EQ(outcome(Device::open(emulated_.path())),
            driver::testing::io("write register trace", ENOSPC));
  ASSERT_EQ(::unsetenv(std::string(kRegisterTraceVariable).c_str()), 0);
  EXPECT_EQ(emulated_.audit().open_descriptors, 0u);
}

}  // namespace
}  // namespace kiv::driver
