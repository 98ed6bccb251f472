// kiv run --devices, run as a user runs it against emulated devices through `kiv emulate`: one
// answer file per input, which device answered each, the figures of --repeat per device and in
// total, and the refusals before a device is touched.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/emulator/tile_program.hpp"
#include "kiv/testing/configuration_image.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/emulated_application.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "schema_validation.hpp"

namespace {

using kiv::testing::ProgramRun;

// The key goes into the emulated program and also into xor_position_output, from which the tests
// compute the answers they expect, so both sides change together through this constant.
constexpr std::uint32_t kKey = 7;
// Length of each input file and of the input and output ranges of the call. The --repeat test
// spells 256 out in the text it expects, so a new value has to be entered there too.
constexpr std::size_t kCallBytes = 256;

// "graph" XORs 256 input bytes of page 1 into 256 output bytes.
kiv::emulator::TileProgram program() {
  kiv::emulator::TileProgram program;
  // Page 1 holds both ranges of the call without overlap: input in bytes 0 to 255, output in bytes
  // 4096 to 4351, within its 8192 bytes.
  program.pages = {{0, 4096}, {1, 8192}};
  kiv::emulator::ProgramCall graph;
  graph.command = 1;
  // The stall test expects this count in its error text, as "phase 0/2".
  graph.phases = 2;
  graph.key = kKey;
  graph.inputs = {{1, 0, 0, kCallBytes}};
  graph.outputs = {{1, 4096, 0, kCallBytes}};
  program.calls = {graph};
  return program;
}

// GoogleTest constructs the fixture anew for each test, so every test starts with its own folder
// holding the package, configuration, bootloader and six inputs, and sees no answers left by
// another test.
class RunOnDevicesCli : public ::testing::Test {
 protected:
  RunOnDevicesCli() {
    // The name that --call graph selects in the commands below; it stands for the one entry of
    // program.calls.
    const std::vector<std::string> names = {"graph"};
    write("app.kivpkg",
          kiv::testing::package_bytes(kiv::testing::emulated_application(program(), names)));
    write("config.kivcfg", kiv::testing::ConfigurationImageBuilder().build());
    write("bootloader.elf", kiv::testing::bootloader_elf(std::vector<std::uint8_t>(100, 7)));
    std::filesystem::create_directory(dir_ / "in");
    // Input k is made from k alone, so a test can rebuild it with pattern_bytes(k, kCallBytes) to
    // work out the expected answer.
    for (std::uint32_t k = 0; k < 6; ++k) {
      write(fmt::format("in/input-{}.bin", k), kiv::testing::pattern_bytes(k, kCallBytes));
    }
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    kiv::testing::write_file(dir_ / name, bytes);
  }
  std::vector<std::uint8_t> read(const std::string& name) const {
    return kiv::testing::read_file_bytes(dir_ / name);
  }

  // kiv run --devices DEVICES under kiv emulate, which presents the node kiv0.
  ProgramRun kiv_run(const std::string& devices, std::vector<std::string> args) {
    // Two commands in one: the words before -- go to the emulator, those after it are the program
    // it runs. The emulated node is kiv0 whatever `devices` says, which lets a test name a node
    // that does not exist.
    std::vector<std::string> command = {KIV_PROGRAM,
                                        "emulate",
                                        "--device",
                                        path("kiv0"),
                                        "--",
                                        KIV_PROGRAM,
                                        "run",
                                        "--devices",
                                        devices,
                                        "--config",
                                        path("config.kivcfg"),
                                        "--bootloader",
                                        path("bootloader.elf"),
                                        "--package",
                                        path("app.kivpkg"),
                                        "--call",
                                        "graph"};
    // Appended last, so the extra arguments belong to the inner run and not to emulate.
    command.insert(command.end(), args.begin(), args.end());
    return kiv::testing::run_program(std::move(command), dir_.path());
  }

  ProgramRun kiv_run_on_three(const std::vector<std::string>& emulate);

  // Looks for a line of stderr ending in ": clean"; what stands before the colon is left open.
  static bool clean(const ProgramRun& run) {
    return run.err.find(": clean\n") != std::string::npos;
  }

  kiv::testing::TempDir dir_;
};

TEST_F(RunOnDevicesCli, AnswersEveryInputOfAFolderIntoAFolderAndSaysWhichDeviceAnswered) {
  // The fixture creates only the folder in, so out does not exist yet and the run has to make it.
  const ProgramRun run = kiv_run(path("kiv0"), {"-i", path("in"), "-o", path("out"), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(clean(run)) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  // Fatal on a mismatch, because indexing a const JSON array past its end, as the loop would then
  // do, is undefined behaviour.
  ASSERT_EQ(json["answers"].size(), 6u);
  // Answers are expected in the order of the input numbers. With one digit each, names sort alike
  // as text and as numbers; input-10 would sort before input-2.
  for (std::uint32_t k = 0; k < 6; ++k) {
    const std::string name = fmt::format("input-{}.bin", k);
    EXPECT_EQ(read("out/" + name),
              kiv::testing::xor_position_output(kiv::testing::pattern_bytes(k, kCallBytes),
                                                kCallBytes, kKey));
    EXPECT_EQ(json["answers"][k]["input"], path("in/" + name));
    EXPECT_EQ(json["answers"][k]["output"], path("out/" + name));
    EXPECT_EQ(json["answers"][k]["device"], 0);
  }
  EXPECT_EQ(json["devices"][0]["node"], path("kiv0"));
  EXPECT_EQ(json["devices"][0]["calls"], 6);
  // Without python3-jsonschema the test passes on the checks above. Keep the schema check last,
  // since whatever follows this return is skipped as well.
  if (!kiv::testing::can_validate_schemas()) return;
  const ProgramRun valid =
      kiv::testing::validate_with_schema(dir_.path(), "run-devices.schema.json", {run.out});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
}

// - is descriptor 0 as it stands: a file the shell read part of is read on from there.
TEST_F(RunOnDevicesCli, StandardInputIsReadWhereItStands) {
  // The file is 100 bytes of filler and then the 256 input bytes. The filler length must equal the
  // bs=100 that dd reads, so that exactly one input is left.
  std::vector<std::uint8_t> file(100, 0xee);
  const std::vector<std::uint8_t> input = kiv::testing::pattern_bytes(3, kCallBytes);
  file.insert(file.end(), input.begin(), input.end());
  write("prefixed.bin", file);
  // The redirection applies to the whole brace group, so dd and kiv share one open file and one
  // offset: dd moves it to 100 and kiv reads on from there. Redirecting each command separately
  // would start both at 0. The doubled braces are fmt's escape for a single one.
  const ProgramRun run = kiv::testing::run_shell(fmt::format(
      "{{ dd bs=100 count=1 of=/dev/null 2>/dev/null; {0} emulate --device {1}/kiv0 -- {0} run "
      "--devices {1}/kiv0 --config {1}/config.kivcfg --bootloader {1}/bootloader.elf --package "
      "{1}/app.kivpkg --call graph -i - -o {1}/answer.bin; }} < {1}/prefixed.bin",
      KIV_PROGRAM, dir_.path().string()));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read("answer.bin"), kiv::testing::xor_position_output(input, kCallBytes, kKey));
}

TEST_F(RunOnDevicesCli, SpreadsARepeatedCallAndReportsEachDeviceAndTheTotal) {
  const ProgramRun run = kiv_run(
      path("kiv0"), {"-i", path("in/input-1.bin"), "--repeat", "50", "-o", path("last.bin")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(clean(run)) << run.err;
  EXPECT_EQ(read("last.bin"), kiv::testing::xor_position_output(
                                  kiv::testing::pattern_bytes(1, kCallBytes), kCallBytes, kKey));
  // The warm-up calls are not part of the 50, neither here nor in the device's own line.
  EXPECT_NE(run.out.find("graph: 50 call(s) over 1 device(s) after 3 warm-up call(s) on each, 256 "
                         "input bytes and 256 output bytes each\n"),
            std::string::npos)
      << run.out;
  // The match stops at "busy " because the time that follows differs from run to run.
  EXPECT_NE(run.out.find(fmt::format("device 0 {}: 50 call(s), 0 failure(s), busy ", path("kiv0"))),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("total: 50 call(s) in "), std::string::npos) << run.out;
}

// kiv run --devices all under kiv emulate --devices 3 with `emulate` options.
ProgramRun RunOnDevicesCli::kiv_run_on_three(const std::vector<std::string>& emulate) {
  // The emulator's own options have to come before --. The first --devices tells the emulator how
  // many devices to present, the second tells run which of them to use.
  std::vector<std::string> command = {KIV_PROGRAM, "emulate", "--devices", "3"};
  command.insert(command.end(), emulate.begin(), emulate.end());
  command.insert(command.end(),
                 {"--", KIV_PROGRAM, "run", "--devices", "all", "--config", path("config.kivcfg"),
                  "--bootloader", path("bootloader.elf"), "--package", path("app.kivpkg"), "--call",
                  "graph", "-i", path("in"), "-o", path("out"), "--json"});
  return kiv::testing::run_program(std::move(command), dir_.path());
}

// Every visible device answers, each input as one device alone would; a device that stops
// answering leaves the pool, and its call is made again on another. Devices 0 and 2 answer
// slowly, so that they cannot take every call queued on device 1 before it starts one.
TEST_F(RunOnDevicesCli, SpreadsTheInputsOverEveryVisibleDevice) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "device 1 stalls" : "no fault");
    // Otherwise the second round could pass on answer files left by the first.
    std::filesystem::remove_all(dir_ / "out");
    // Each answer of devices 0 and 2 is delayed by 20000 microseconds, or 20 ms; device 1 gets no
    // delay.
    std::vector<std::string> emulate = {"--answer-delay-us", "20000@device0", "--answer-delay-us",
                                        "20000@device2"};
    if (fault) emulate.insert(emulate.end(), {"--stall-at-phase", "0:0@device1"});
    const ProgramRun run = kiv_run_on_three(emulate);
    // Status 0 is expected in the stalled round too: losing one device does not fail the run while
    // others can take over its call.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    std::set<int> answered_by;
    for (std::uint32_t k = 0; k < 6; ++k) {
      EXPECT_EQ(read(fmt::format("out/input-{}.bin", k)),
                kiv::testing::xor_position_output(kiv::testing::pattern_bytes(k, kCallBytes),
                                                  kCallBytes, kKey));
      answered_by.insert(json["answers"][k]["device"].get<int>());
    }
    ASSERT_EQ(json["devices"].size(), 3u);
    if (!fault) {
      // Six inputs over three devices: the set drops repeats, so this asks for at least one answer
      // from each device, not for an even share.
      EXPECT_EQ(answered_by, (std::set<int>{0, 1, 2}));
      continue;
    }
    EXPECT_EQ(json["devices"][1]["in_pool"], false);
    // The stalled call counts as one failure, although all six answers were found correct above,
    // its own included. Device 1 stays listed among the three after leaving the pool.
    EXPECT_EQ(json["failures"], 1);
    const std::string left = json["devices"][1]["left_because"];
    EXPECT_NE(left.find(": device timeout: host call graph phase 0/2"), std::string::npos) << left;
  }
}

TEST_F(RunOnDevicesCli, RefusesWhatItCannotRunBeforeTouchingADevice) {
  // Gives a second file the name input-1.bin in another folder, for the case where two answers
  // would land in the same output file.
  std::filesystem::create_directory(dir_ / "other");
  write("other/input-1.bin", kiv::testing::pattern_bytes(1, kCallBytes));
  struct Case {
    std::string devices;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // Each case pairs arguments with the exit status and message they must give. A trailing comma,
  // for example, splits into kiv0 and an empty entry, which is refused with status 2, while a node
  // that is absent or listed twice gives status 1.
  const std::vector<Case> cases = {
      {path("kiv0"),
       {"-i", path("in")},
       2,
       "kiv: several inputs need -o FOLDER, where one answer file per input goes\n"},
      {path("kiv0"),
       {"-i", path("in"), "-o", path("out"), "--repeat", "3"},
       2,
       "kiv: --repeat takes one input, not several\n"},
      {path("kiv0"),
       {"-i", path("in/input-1.bin"), "-i", path("other/input-1.bin"), "-o", path("out")},
       1,
       fmt::format("kiv: {}: two inputs are named input-1.bin, and their answers would go to the "
                   "same file\n",
                   path("other/input-1.bin"))},
      {path("kiv0") + ",",
       {"-i", path("in"), "-o", path("out")},
       2,
       fmt::format("kiv: --devices {},: an empty entry\n", path("kiv0"))},
      {path("kiv0") + "," + path("kiv0"),
       {"-i", path("in"), "-o", path("out")},
       1,
       fmt::format("kiv: {} is listed more than once\n", path("kiv0"))},
      {path("kiv0") + "," + path("missing"),
       {"-i", path("in"), "-o", path("out")},
       1,
       fmt::format("kiv: {}: open KIV device: No such file or directory\n", path("missing"))},
  };
  for (const Case& c : cases) {
    // Names the failing case by its expected message, since all cases share the same two checks.
    SCOPED_TRACE(c.error);
    const ProgramRun run = kiv_run(c.devices, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

}  // namespace
