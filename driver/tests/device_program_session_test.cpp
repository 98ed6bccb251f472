// The host session against the emulated device's own program: a package whose tile 0 carries
// an emulated tile program is loaded through the loader, a session started and its calls
// invoked, all through the real system calls and registers. The answers are the ones the
// device program computes; a corrupted program byte or a misplaced slice shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "emulated_device_fixture.hpp"
#include "framing.hpp"
#include "host_session_steps.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/driver/loader.hpp"
#include "kiv/emulator/tile_program.hpp"
#include "kiv/package/application.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/package_builder.hpp"

namespace kiv::driver {
namespace {

using namespace std::chrono_literals;
using driver::testing::OpenDeviceTest;
using driver::testing::outcome;
using emulator::Operation;
using emulator::ProgramSlice;
using package::HostSlice;

constexpr std::uint32_t kStartupMark = 1;

// The host's tables: pages 0 (the command page), 1 and 2, attached 2, 0, 1. "graph" is an
// ordinary call over two pages and four slices; "stream" places both input batches and both
// output batches on the same bytes of page 1, so it streams.
package::HostExchange host_exchange() {
  package::HostExchange exchange;
  exchange.startup_mark = kStartupMark;
  exchange.command_page = 0;
  exchange.command_offset = 12;
  exchange.pages = {{0, 4096}, {1, 8192}, {2, 4096}};
  exchange.attach_order = {2, 0, 1};
  package::HostCall graph;
  graph.name = "graph";
  graph.command = 1;
  graph.phases = 3;
  graph.inputs = {HostSlice{1, 0, 0, 200}, HostSlice{2, 512, 200, 56}};
  graph.outputs = {HostSlice{1, 4096, 0, 128}, HostSlice{2, 2048, 128, 128}};
  package::HostCall stream;
  stream.name = "stream";
  stream.command = 2;
  stream.phases = 10;
  stream.inputs = {HostSlice{1, 0, 0, 64}, HostSlice{1, 0, 64, 64}};
  stream.outputs = {HostSlice{1, 0, 0, 64}, HostSlice{1, 0, 64, 64}};
  stream.input_batch_ends = {1, 2};
  stream.output_batch_ends = {1, 2};
  exchange.calls = {graph, stream};
  return exchange;
}

// The device's tables for the same calls, written out on their own.
emulator::TileProgram tile_program() {
  emulator::TileProgram program;
  program.pages = {{2, 4096}, {0, 4096}, {1, 8192}};
  program.command_page = 0;
  program.command_offset = 12;
  emulator::ProgramCall graph;
  graph.command = 1;
  graph.phases = 3;
  graph.operation = Operation::xor_position;
  graph.key = 0x21;
  graph.inputs = {ProgramSlice{1, 0, 0, 200}, ProgramSlice{2, 512, 200, 56}};
  graph.outputs = {ProgramSlice{1, 4096, 0, 128}, ProgramSlice{2, 2048, 128, 128}};
  emulator::ProgramCall stream;
  stream.command = 2;
  stream.phases = 10;
  stream.operation = Operation::running_xor;
  stream.key = 3;
  stream.inputs = {ProgramSlice{1, 0, 0, 64}, ProgramSlice{1, 0, 64, 64}};
  stream.outputs = {ProgramSlice{1, 0, 0, 64}, ProgramSlice{1, 0, 64, 64}};
  stream.input_batch_ends = {1, 2};
  stream.output_batch_ends = {1, 2};
  program.calls = {graph, stream};
  return program;
}

// 64 tiles; tile 0 holds the program at the image base.
package::Application application(const std::vector<std::uint8_t>& program) {
  package::Application app;
  for (std::uint32_t physical = 0; physical < 64; ++physical) {
    std::vector<std::uint8_t> data(physical == 0 ? program : std::vector<std::uint8_t>(100));
    const auto size = static_cast<std::uint32_t>(data.size());
    app.tiles.push_back(package::TileImage{
        physical, kImageBaseAddress, 0, 0, {package::Segment{kImageBaseAddress, size, data, 0}}});
  }
  app.host_exchange = host_exchange();
  return app;
}

// out[j] = in[j mod n] ^ bits 24..31 of (j + key) * 2654435761, written independently of the
// emulator's own code.
std::vector<std::uint8_t> xor_reference(const std::vector<std::uint8_t>& input, std::size_t length,
                                        std::uint32_t key) {
  std::vector<std::uint8_t> output(length);
  for (std::size_t j = 0; j < length; ++j) {
    const std::uint32_t product = (static_cast<std::uint32_t>(j) + key) * 0x9E3779B1u;
    output[j] = input[j % input.size()] ^ (product >> 24);
  }
  return output;
}

std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 29);
  return bytes;
}

class DeviceProgramSession : public OpenDeviceTest {
 protected:
  using OpenDeviceTest::OpenDeviceTest;

  // Loads `app` and starts a session over its host exchange.
  HostSession started(const package::Application& app) {
    load(app);
    HostSession session = HostSession::create(device(), app.host_exchange).value();
    HostSessionSteps(session).set_write_jitter(HostWriteJitter{std::mt19937_64(7), 200us});
    const auto start = session.start();
    EXPECT_EQ(outcome(start), "ok");
    return session;
  }

  void load(const package::Application& app) {
    const std::vector<std::uint8_t> bootloader(256, 0x5A);
    Loader loader = Loader::create(device(), kiv::testing::bootloader_elf(bootloader)).value();
    ASSERT_EQ(outcome(loader.load(app, kStartupMark)), "ok");
  }

  const std::vector<std::uint8_t> graph_input = pattern(256, 3);
  const std::vector<std::uint8_t> stream_input = pattern(128, 11);
};

TEST_F(DeviceProgramSession, InvokesBothCallsAndGetsTheProgramsAnswers) {
  HostSession session = started(application(emulator::encode_tile_program(tile_program())));
  EXPECT_EQ(session.invoke("graph", graph_input), xor_reference(graph_input, 256, 0x21));
  // "stream" is the session's second and third call: the running key moves on.
  EXPECT_EQ(session.invoke("stream", stream_input), xor_reference(stream_input, 128, 3 + 1));
  EXPECT_EQ(session.invoke("stream", stream_input), xor_reference(stream_input, 128, 3 + 2));
  EXPECT_EQ(session.invoke("graph", graph_input), xor_reference(graph_input, 256, 0x21));
}

TEST_F(DeviceProgramSession, CorruptedProgramKeyGivesAWrongAnswer) {
  std::vector<std::uint8_t> program = emulator::encode_tile_program(tile_program());
  constexpr std::size_t kFirstCallKey = 36 + 3 * 8 + 12;
  ASSERT_EQ(program[kFirstCallKey], 0x21);
  program[kFirstCallKey] ^= 0x01;
  HostSession session = started(application(program));
  const auto output = session.invoke("graph", graph_input);
  ASSERT_TRUE(output) << output.error().debug();
  EXPECT_NE(*output, xor_reference(graph_input, 256, 0x21));
}

TEST_F(DeviceProgramSession, MisplacedSliceGivesAWrongAnswer) {
  package::Application app = application(emulator::encode_tile_program(tile_program()));
  app.host_exchange.calls[0].inputs[1].page_offset += 8;
  HostSession session = started(app);
  const auto output = session.invoke("graph", graph_input);
  ASSERT_TRUE(output) << output.error().debug();
  EXPECT_NE(*output, xor_reference(graph_input, 256, 0x21));
}

// The example package built from examples/example-package.json, its calls invoked with the
// example inputs: the answers are the expected outputs worked out on their own.
TEST_F(DeviceProgramSession, ExamplePackageGivesTheExpectedOutputs) {
  const auto example = [](const std::string& name) {
    return kiv::testing::read_file_bytes(std::string(KIV_EXAMPLES "/") + name);
  };
  const auto app = package::Application::read_file(KIV_EXAMPLES "/example.kivpkg");
  ASSERT_TRUE(app) << app.error().debug();
  Loader loader = Loader::create(device(), example("example-bootloader.elf")).value();
  ASSERT_EQ(outcome(loader.load(*app, app->host_exchange.startup_mark)), "ok");
  HostSession session = HostSession::create(device(), app->host_exchange).value();
  ASSERT_EQ(outcome(session.start()), "ok");
  // "stream" first: its expected output is that of a session's first call.
  EXPECT_EQ(session.invoke("stream", example("example-stream-input.bin")),
            example("example-stream-expected.bin"));
  EXPECT_EQ(session.invoke("graph", example("example-graph-input.bin")),
            example("example-graph-expected.bin"));
}

// Under every wait policy a load and a session with write jitter keep the handshakes' write
// order: the device's audit, checked after each test, stays clean. The device spins beside a
// spinning host.
class WaitPolicySession : public DeviceProgramSession,
                          public ::testing::WithParamInterface<WaitPolicy> {
 protected:
  WaitPolicySession() : DeviceProgramSession(device_options()) {}

  void SetUp() override {
    DeviceProgramSession::SetUp();
    device_->set_wait_policy(GetParam());
  }

  static emulator::Options device_options() {
    emulator::Options options;
    options.spin = GetParam() == WaitPolicy::spin;
    return options;
  }
};

TEST_P(WaitPolicySession, LoadsAndCallsWithACleanAudit) {
  HostSession session = started(application(emulator::encode_tile_program(tile_program())));
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(session.invoke("graph", graph_input), xor_reference(graph_input, 256, 0x21));
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, WaitPolicySession,
                         ::testing::Values(WaitPolicy::poll, WaitPolicy::spin, WaitPolicy::yield));

class RefusedProgramSession : public DeviceProgramSession {
 protected:
  // What the device objected to, and nothing left behind.
  void TearDown() override {
    device_.reset();
    emulator::Audit audit = emulated_.audit();
    EXPECT_EQ(audit.violations, expected_violations);
    audit.violations.clear();
    EXPECT_TRUE(audit.clean()) << audit.describe();
  }
  std::vector<std::string> expected_violations;
};

// A corrupted operation is refused at the load; the session start then waits in vain.
TEST_F(RefusedProgramSession, CorruptedProgramOperationTimesTheStartOut) {
  std::vector<std::uint8_t> program = emulator::encode_tile_program(tile_program());
  constexpr std::size_t kFirstCallOperation = 36 + 3 * 8 + 8;
  program[kFirstCallOperation] = 0x40;
  const package::Application app = application(program);
  load(app);
  HostSession session = HostSession::create(device(), app.host_exchange).value();
  EXPECT_EQ(outcome(session.start()),
            DriverError::timeout("HSP register 0x3030: expected 0, observed 1").debug());
  expected_violations = {
      "emulated tile program in tile 0 refused: call 0 has the unknown operation 64",
      "session start-up (mark 1 on 0x302C), but no emulated tile program runs: the emulated tile "
      "program in tile 0 was refused"};
}

// A device program that runs more phases than the host drives never writes the output: the
// host reads its poison back, and the session ends with the call in flight.
TEST_F(RefusedProgramSession, CallTheHostDrivesTooFewPhasesIsLeftInFlight) {
  package::Application app = application(emulator::encode_tile_program(tile_program()));
  app.host_exchange.calls[0].phases = 2;
  {
    HostSession session = started(app);
    EXPECT_EQ(session.invoke("graph", graph_input), std::vector<std::uint8_t>(256, 0xA5));
  }
  // The session detaches its pages in reverse order of attachment: page 1 first.
  expected_violations = {"command 1 left in flight after 2 of its 3 phases: page 1 was detached"};
}

}  // namespace
}  // namespace kiv::driver
