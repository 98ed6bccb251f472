// The preloaded device under an unmodified program, directly through LD_PRELOAD and through
// `kiv emulate`.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Outcome {
  int status;
  std::string output;
};

Outcome run(const std::string& command) {
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  Outcome outcome{-1, ""};
  if (pipe == nullptr) return outcome;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) outcome.output += buffer;
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class PreloadTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(audit); }

  // The start of a command run under the preloaded device, with extra assignments.
  std::string preloaded(const std::string& environment = "") const {
    return "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" KIV_EMULATOR_PRELOAD
           " KIV_EMULATE_DEVICE=" + node + " KIV_EMULATE_AUDIT=" + audit + " " + environment + " ";
  }

  Outcome probe(const std::string& mode, const std::string& environment = "") const {
    return run(preloaded(environment) + KIV_EMULATOR_PROBE " " + node + " " + mode);
  }

  const std::string node = "/dev/kiv-preload-test-" + std::to_string(getpid());
  const std::string audit =
      (std::filesystem::temp_directory_path() / ("kiv-audit-" + std::to_string(getpid())))
          .string();
};

TEST_F(PreloadTest, CleanProgramGetsACleanAudit) {
  const Outcome outcome = probe("clean");
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "icu: 0x40780000\n");
  EXPECT_TRUE(read_file(audit).ends_with(": clean\n")) << read_file(audit);
  EXPECT_TRUE(read_file(audit).starts_with("emulated KIV device audit of process "));
}

TEST_F(PreloadTest, LeftoversAreAudited) {
  const Outcome outcome = probe("leak");
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  const std::string text = read_file(audit);
  EXPECT_NE(text.find(":\n  open descriptors: 1\n  mapped windows: 1\n"), std::string::npos)
      << text;
}

TEST_F(PreloadTest, FaultsComeFromTheEnvironment) {
  EXPECT_EQ(probe("clean", "KIV_EMULATE_FAIL_REQUEST=0xC008ED0A:EIO").output, "attach: 5\n");
  EXPECT_EQ(probe("clean", "KIV_EMULATE_ICU_ANSWER=0").output, "icu: 0x0\n");
  EXPECT_EQ(probe("clean", "KIV_EMULATE_REQUEST_RESULT=0xC008ED1F:-1").output.substr(0, 8),
            "mailbox:");
  const Outcome bad = probe("clean", "KIV_EMULATE_STALL_AT_SENTINEL=yes");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.output,
            "kiv emulated device: KIV_EMULATE_STALL_AT_SENTINEL: \"yes\" is neither 0 nor 1\n");
}

TEST_F(PreloadTest, ProgramThatNeverOpensTheNodeWritesNoAudit) {
  const Outcome outcome = run(preloaded() + KIV_EMULATOR_PROBE " /nonexistent/kiv clean");
  EXPECT_EQ(outcome.output, "open: 2\n");
  EXPECT_FALSE(std::filesystem::exists(audit));
}

TEST_F(PreloadTest, EveryProcessThatOpensTheNodeAppendsItsSection) {
  // The shell loads the library too (built without sanitizers, it loads anywhere) but never
  // opens the node, so only the two probes write.
  const std::string probe_command = KIV_EMULATOR_PROBE " " + node + " clean";
  const Outcome outcome = run(preloaded() + "sh -c '" + probe_command + "; " + probe_command + "'");
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  const std::string text = read_file(audit);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(text.ends_with(": clean\n")) << text;
  EXPECT_NE(text.find(": clean\n"), text.size() - 8) << text;  // two clean sections
}

class KivEmulateTest : public PreloadTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(KIV_PROGRAM)) GTEST_SKIP() << "kiv is not built";
  }
  Outcome emulate(const std::string& options, const std::string& mode) {
    return run(KIV_PROGRAM " emulate --device " + node + " " + options + " -- " KIV_EMULATOR_PROBE
               " " + node + " " + mode);
  }
};

TEST_F(KivEmulateTest, ExitsWithTheProgramsStatusAndPrintsTheAudit) {
  const Outcome clean = emulate("", "clean");
  EXPECT_EQ(clean.status, 0) << clean.output;
  EXPECT_TRUE(clean.output.starts_with("icu: 0x40780000\nemulated KIV device audit of process "))
      << clean.output;
  EXPECT_TRUE(clean.output.ends_with(": clean\n")) << clean.output;

  const Outcome failing = emulate("--fail-request 0xC008ED0A:EIO", "clean");
  EXPECT_EQ(failing.status, 5) << failing.output;

  const Outcome leaking = emulate("--icu-answer 0x12340000", "leak");
  EXPECT_EQ(leaking.status, 1) << leaking.output;
  EXPECT_NE(leaking.output.find("icu: 0x12340000\n"), std::string::npos);
  EXPECT_NE(leaking.output.find("  open descriptors: 1\n"), std::string::npos);
}

TEST_F(KivEmulateTest, RefusesBadOptionsBeforeRunning) {
  const Outcome outcome = emulate("--fail-request nonsense", "clean");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output,
            "kiv: KIV_EMULATE_FAIL_REQUEST: \"nonsense\" is not REQUEST:VALUE\n");
}

}  // namespace
