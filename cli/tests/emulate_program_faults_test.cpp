// `kiv emulate`'s device program options, with a program that loads the example package and
// runs one of its host calls.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::cli {
namespace {

// Runs a probe program under `kiv emulate` with different device options and checks the exit
// status, the printed result and the messages. Each test supplies only its options; the fixture
// puts them into one fixed command line. The probe's result is text, so the expected bytes are
// turned into lower-case hex here, two digits a byte, and compared with a newline added. A file
// that cannot be opened gives an empty string, not an error.
std::string hex_of_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string hex;
  for (auto byte = std::istreambuf_iterator<char>(file); byte != std::istreambuf_iterator<char>();
       ++byte) {
    hex += fmt::format("{:02x}", static_cast<std::uint8_t>(*byte));
  }
  return hex;
}

class EmulateProgram : public ::testing::Test {
 protected:
  // `kiv emulate OPTIONS -- kiv_session_probe` invoking "graph" with the example input.
  testing::ProgramRun emulate(const std::vector<std::string>& options) {
    std::vector<std::string> args{KIV_PROGRAM, "emulate", "--device", node_};
    // The options must come before "--": what follows it is the program to run and its own
    // arguments.
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", KIV_SESSION_PROBE, node_, KIV_EXAMPLES "/example.kivpkg",
                             KIV_EXAMPLES "/example-bootloader.elf", "graph",
                             KIV_EXAMPLES "/example-graph-input.bin"});
    return testing::run_program(args, dir_.path());
  }

  const std::string expected = hex_of_file(KIV_EXAMPLES "/example-graph-expected.bin") + "\n";
  // The process id keeps test processes running at the same time on different device paths.
  const std::string node_ = fmt::format("/dev/kiv-emulate-program-{}", ::getpid());
  testing::TempDir dir_;
};

TEST_F(EmulateProgram, AnswersThroughThePreloadedDevice) {
  // A delay may slow the answers but must change neither the result nor the clean audit.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--answer-delay-us", "2000"}}) {
    const testing::ProgramRun run = emulate(options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_TRUE(run.err.ends_with(": clean\n")) << run.err;
  }
}

TEST_F(EmulateProgram, SkippedOutputReadsThePoison) {
  const testing::ProgramRun run = emulate({"--skip-output-of-call", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The run still succeeds; only the result differs: 256 bytes of 0xa5, so 512 hex digits.
  std::string poison;
  for (int i = 0; i < 256; ++i) poison += "a5";
  EXPECT_EQ(run.out, poison + "\n");
}

TEST_F(EmulateProgram, WithoutProgramTheStartTimesOutAndTheAuditSaysWhy) {
  const testing::ProgramRun run = emulate({"--no-program"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      run.err.starts_with("start: device timeout: HSP register 0x3030: expected 0, observed 1\n"))
      << run.err;
  // Searched for anywhere, as the audit comes after the program's own timeout message.
  EXPECT_NE(run.err.find("  violation: session start-up (mark 1 on 0x302C), but no emulated tile "
                         "program runs: the device was told to run none\n"),
            std::string::npos)
      << run.err;
}

TEST_F(EmulateProgram, StalledPhaseTimesTheCallOut) {
  // With "0:1" the message below names phase 1 of the call's 3.
  const testing::ProgramRun run = emulate({"--stall-at-phase", "0:1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      run.err.starts_with("invoke: device timeout: host call graph phase 1/3: device "
                          "timeout: HSP register 0x3030: expected 0, observed 1\n"))
      << run.err;
  // Without a colon the value is refused with status 2, and the exact match shows that nothing
  // else was written to standard error.
  const testing::ProgramRun refused = emulate({"--stall-at-phase", "1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "kiv: KIV_EMULATE_STALL_AT_PHASE: \"1\" is not N:P\n");
}

}  // namespace
}  // namespace kiv::cli
