// The preloaded device under an unmodified program, through LD_PRELOAD.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kiv/testing/program_run.hpp"

namespace {

using kiv::testing::ProgramRun;
using kiv::testing::run_shell;

// A file that cannot be opened reads as empty text, so a missing audit shows up as a failed
// comparison.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class PreloadTest : public ::testing::Test {
 protected:
  // The audit path is the same for all tests of one process and sections are appended, so a file
  // left behind would mix into the next test. Removing one that was never written is no error.
  void TearDown() override { std::filesystem::remove(audit); }

  // The start of a command run under the preloaded device, with extra assignments.
  std::string preloaded(const std::string& environment = "") const {
    // AddressSanitizer wants its runtime loaded first, which a preloaded library prevents, so that
    // check is switched off. The extra assignments come last and win over earlier ones; they reach
    // the shell unquoted.
    return "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" KIV_EMULATOR_PRELOAD
           " KIV_EMULATE_DEVICE=" +
           node + " KIV_EMULATE_AUDIT=" + audit + " " + environment + " ";
  }

  ProgramRun probe(const std::string& mode, const std::string& environment = "") const {
    return run_shell(preloaded(environment) + KIV_EMULATOR_PROBE " " + node + " " + mode);
  }

  const std::string node = "/dev/kiv-preload-test-" + std::to_string(getpid());
  const std::string audit =
      (std::filesystem::temp_directory_path() / ("kiv-audit-" + std::to_string(getpid()))).string();
};

TEST_F(PreloadTest, CleanProgramGetsACleanAudit) {
  const ProgramRun outcome = probe("clean");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(outcome.out, "icu: 0x40780000\n");
  EXPECT_TRUE(read_file(audit).ends_with(": clean\n")) << read_file(audit);
  EXPECT_TRUE(read_file(audit).starts_with("emulated KIV device audit of process "));
}

TEST_F(PreloadTest, LeftoversAreAudited) {
  const ProgramRun outcome = probe("leak");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  const std::string text = read_file(audit);
  EXPECT_NE(text.find(":\n  open descriptors: 1\n  mapped windows: 1\n"), std::string::npos)
      << text;
}

TEST_F(PreloadTest, FaultsComeFromTheEnvironment) {
  EXPECT_EQ(probe("clean", "KIV_EMULATE_FAIL_REQUEST=0xC008ED0A:EIO").out, "attach: 5\n");
  EXPECT_EQ(probe("clean", "KIV_EMULATE_ICU_ANSWER=0").out, "icu: 0x0\n");
  // Only the failing step is compared, not the errno after it: the setting gives a result of -1
  // and names no error.
  EXPECT_EQ(probe("clean", "KIV_EMULATE_REQUEST_RESULT=0xC008ED1F:-1").out.substr(0, 8),
            "mailbox:");
  const ProgramRun bad = probe("clean", "KIV_EMULATE_STALL_AT_SENTINEL=yes");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out,
            "kiv emulated device: KIV_EMULATE_STALL_AT_SENTINEL: \"yes\" is neither 0 nor 1\n");
}

TEST_F(PreloadTest, ProgramThatNeverOpensTheNodeWritesNoAudit) {
  const ProgramRun outcome = run_shell(preloaded() + KIV_EMULATOR_PROBE " /nonexistent/kiv clean");
  EXPECT_EQ(outcome.out, "open: 2\n");
  EXPECT_FALSE(std::filesystem::exists(audit));
}

TEST_F(PreloadTest, EveryProcessThatOpensTheNodeAppendsItsSection) {
  // The shell loads the library too (built without sanitizers, it loads anywhere) but never
  // opens the node, so only the two probes write.
  const std::string probe_command = KIV_EMULATOR_PROBE " " + node + " clean";
  // The single quotes keep both probes in one argument of sh; without them the semicolon would end
  // the preloaded command and the second probe would run without the library.
  const ProgramRun outcome =
      run_shell(preloaded() + "sh -c '" + probe_command + "; " + probe_command + "'");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  const std::string text = read_file(audit);
  // A clean section is a single line, so two newlines are two sections.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(text.ends_with(": clean\n")) << text;
  // The searched text is 8 characters long, so size - 8 is where the last one starts; a first
  // match anywhere else belongs to an earlier section.
  EXPECT_NE(text.find(": clean\n"), text.size() - 8) << text;  // two clean sections
}

}  // namespace
