// The hardware_smoke program's packaged host call check, run against an emulated device through
// `kiv emulate` with its inputs named by environment variables: what passes, what fails and
// with which report, and that a case failing on its inputs never touches the device.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/emulator/tile_program.hpp"
#include "kiv/testing/configuration_image.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/emulated_application.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace {

using kiv::testing::ProgramOptions;
using kiv::testing::ProgramRun;

constexpr std::uint32_t kGraphKey = 9;
constexpr std::uint32_t kSumKey = 0x1234;
const std::vector<std::string> kCallNames = {"graph", "sum", "nothing"};
// Every variable the program reads, unset unless a test sets it.
const std::vector<std::string> kVariables = {
    "KIV_DEVICE",     "KIV_CONFIG",      "KIV_SMOKE_PACKAGE", "KIV_BOOTLOADER",
    "KIV_SMOKE_CALL", "KIV_SMOKE_INPUT", "KIV_SMOKE_EXPECTED"};

// "graph" XORs 64 input bytes into 64 output bytes; "sum" takes no input and gives 4 bytes of
// checksum; "nothing" takes and gives nothing.
kiv::emulator::TileProgram program() {
  using kiv::emulator::Operation;
  kiv::emulator::TileProgram program;
  program.pages = {{0, 4096}, {1, 4096}};
  kiv::emulator::ProgramCall graph;
  graph.command = 1;
  graph.phases = 2;
  graph.operation = Operation::xor_position;
  graph.key = kGraphKey;
  graph.inputs = {{1, 0, 0, 64}};
  graph.outputs = {{1, 1024, 0, 64}};
  kiv::emulator::ProgramCall sum;
  sum.command = 2;
  sum.phases = 1;
  sum.operation = Operation::checksum;
  sum.key = kSumKey;
  sum.outputs = {{1, 2048, 0, 4}};
  kiv::emulator::ProgramCall nothing;
  nothing.command = 3;
  nothing.phases = 1;
  program.calls = {graph, sum, nothing};
  return program;
}

std::vector<std::uint8_t> input_bytes() {
  return kiv::testing::pattern_bytes(5, 64);
}

// FNV-1a of no bytes, its offset basis XORed with the key, little-endian.
std::vector<std::uint8_t> empty_checksum() {
  const std::uint32_t hash = 0x811C9DC5u ^ kSumKey;
  return {static_cast<std::uint8_t>(hash), static_cast<std::uint8_t>(hash >> 8),
          static_cast<std::uint8_t>(hash >> 16), static_cast<std::uint8_t>(hash >> 24)};
}

class HardwareSmokeCase : public ::testing::Test {
 protected:
  HardwareSmokeCase() {
    write("app.kivpkg",
          kiv::testing::package_bytes(kiv::testing::emulated_application(program(), kCallNames)));
    write("config.kivcfg", kiv::testing::ConfigurationImageBuilder().build());
    write("bootloader.elf", kiv::testing::bootloader_elf(std::vector<std::uint8_t>(100, 7)));
    write("input.bin", input_bytes());
    write("expected.bin", kiv::testing::xor_position_output(input_bytes(), 64, kGraphKey));
    write("empty.bin", {});
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    kiv::testing::write_file(dir_ / name, bytes);
  }

  // Every input set for the "graph" call, with `changes` made on top.
  std::vector<std::string> variables(const std::vector<std::string>& changes = {}) const {
    std::vector<std::string> set = {"KIV_DEVICE=" + path("kiv0"),
                                    "KIV_CONFIG=" + path("config.kivcfg"),
                                    "KIV_SMOKE_PACKAGE=" + path("app.kivpkg"),
                                    "KIV_BOOTLOADER=" + path("bootloader.elf"),
                                    "KIV_SMOKE_INPUT=" + path("input.bin"),
                                    "KIV_SMOKE_EXPECTED=" + path("expected.bin")};
    std::erase_if(set, [&](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('='));
      return std::any_of(changes.begin(), changes.end(), [&](const std::string& change) {
        return change.substr(0, change.find('=')) == name;
      });
    });
    set.insert(set.end(), changes.begin(), changes.end());
    return set;
  }

  // The packaged host call case alone, with the program's variables unset but for `set`.
  ProgramRun smoke(const std::vector<std::string>& set, std::vector<std::string> emulate = {}) {
    ProgramOptions options;
    options.environment = kVariables;
    options.environment.insert(options.environment.end(), set.begin(), set.end());
    std::vector<std::string> command = {KIV_PROGRAM, "emulate", "--device", path("kiv0")};
    command.insert(command.end(), emulate.begin(), emulate.end());
    command.insert(command.end(), {"--", HARDWARE_SMOKE, "--include-ignored",
                                   "--gtest_filter=HardwareSmoke.packaged_host_call_runs"});
    return kiv::testing::run_program(std::move(command), dir_.path(), options);
  }

  static bool device_touched(const ProgramRun& run) {
    return run.out.find("audit of process") != std::string::npos ||
           run.err.find("audit of process") != std::string::npos;
  }

  kiv::testing::TempDir dir_;
};

TEST_F(HardwareSmokeCase, PassesWithTheExpectedOutput) {
  const struct {
    std::vector<std::string> changes;
  } cases[] = {
      {{}},                      // KIV_SMOKE_CALL unset: "graph"
      {{"KIV_SMOKE_EXPECTED"}},  // no comparison
      // No input: an empty one.
      {{"KIV_SMOKE_CALL=sum", "KIV_SMOKE_INPUT", "KIV_SMOKE_EXPECTED=" + path("sum.bin")}},
      {{"KIV_SMOKE_CALL=nothing", "KIV_SMOKE_INPUT", "KIV_SMOKE_EXPECTED=" + path("empty.bin")}},
  };
  write("sum.bin", empty_checksum());
  for (const auto& c : cases) {
    const ProgramRun run = smoke(variables(c.changes));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(": clean\n"), std::string::npos) << run.err;
  }
}

TEST_F(HardwareSmokeCase, AMismatchShowsTheOutputFirstAndTheExpectedBytesSecond) {
  std::vector<std::uint8_t> wrong = kiv::testing::xor_position_output(input_bytes(), 64, kGraphKey);
  wrong[63] ^= 1;
  write("wrong.bin", wrong);
  const ProgramRun run = smoke(variables({"KIV_SMOKE_EXPECTED=" + path("wrong.bin")}));
  EXPECT_NE(run.status, 0);
  const std::size_t output = run.out.find("output (64 bytes):\n");
  const std::size_t expected = run.out.find("expected (64 bytes):\n");
  ASSERT_NE(output, std::string::npos) << run.out;
  ASSERT_NE(expected, std::string::npos) << run.out;
  EXPECT_LT(output, expected);
  EXPECT_NE(run.err.find(": clean\n"), std::string::npos) << run.err;

  // An empty expected file passes only an empty output.
  const ProgramRun empty = smoke(variables({"KIV_SMOKE_EXPECTED=" + path("empty.bin")}));
  EXPECT_NE(empty.status, 0);
  EXPECT_NE(empty.out.find("expected (0 bytes):\n"), std::string::npos) << empty.out;
}

TEST_F(HardwareSmokeCase, InputsAreCheckedBeforeTheDeviceIsTouched) {
  write("broken.kivpkg", {1, 2, 3});
  const struct {
    std::vector<std::string> set;
    std::string failure;
  } cases[] = {
      {{}, "KIV_SMOKE_PACKAGE must be set for hardware smoke tests"},
      // A broken package fails before the bootloader or configuration is looked for.
      {{"KIV_SMOKE_PACKAGE=" + path("broken.kivpkg")}, "Capnp("},
      {variables({"KIV_BOOTLOADER"}), "KIV_BOOTLOADER must be set for hardware smoke tests"},
      {variables({"KIV_CONFIG=" + path("absent.kivcfg")}),
       path("absent.kivcfg") + ": No such file or directory"},
      // Longer than any call of the package takes.
      {variables({"KIV_SMOKE_INPUT=" + path("too-long.bin")}),
       path("too-long.bin") + ": File too large"},
  };
  write("too-long.bin", std::vector<std::uint8_t>(65));
  for (const auto& c : cases) {
    const ProgramRun run = smoke(c.set);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.out.find(c.failure), std::string::npos) << run.out;
    EXPECT_FALSE(device_touched(run)) << run.err;
  }
}

TEST_F(HardwareSmokeCase, AFailureOfTheStackShowsItsDebugFormAndReleasesTheDevice) {
  const ProgramRun no_node = smoke(variables(), {"--fail-open", "ENOENT"});
  EXPECT_NE(no_node.status, 0);
  EXPECT_NE(no_node.out.find("Driver(Io { operation: \"open KIV device\", source: Os { code: 2"),
            std::string::npos)
      << no_node.out;

  // The session's first page attachment (the second attachment, after the load's transport).
  const ProgramRun run = smoke(variables(), {"--fail-request", "0xC008ED0B:ENOMEM@2"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.out.find("Io { operation: \"attach host buffer\", source: Os { code: 12"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find(": clean\n"), std::string::npos) << run.err;

  // The session looks the call up and checks the input's length, after the load.
  write("short.bin", std::vector<std::uint8_t>(63));
  const struct {
    std::vector<std::string> changes;
    std::string failure;
  } refused[] = {
      {{"KIV_SMOKE_CALL=nope"}, "Invalid(\"unknown host call nope\")"},
      {{"KIV_SMOKE_INPUT=" + path("short.bin")}, "Invalid(\"graph expects 64 bytes\")"},
  };
  for (const auto& c : refused) {
    const ProgramRun refusal = smoke(variables(c.changes));
    EXPECT_NE(refusal.status, 0);
    EXPECT_NE(refusal.out.find(c.failure), std::string::npos) << refusal.out;
    EXPECT_NE(refusal.err.find(": clean\n"), std::string::npos) << refusal.err;
  }
}

}  // namespace
