// The preloaded device under an unmodified program, directly through LD_PRELOAD and through
// `kiv emulate`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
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

// A command run in the background by the shell, its standard output and error in a pipe.
class Background {
 public:
  explicit Background(const std::string& command) {
    const std::string script = "exec " + command + " 2>&1";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Whatever this test runs under, the command starts with the signals it is sent at
      // their default actions.
      for (const int signal : {SIGTERM, SIGHUP, SIGINT}) std::signal(signal, SIG_DFL);
      dup2(fds[1], STDOUT_FILENO);
      execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    output_fd_ = fds[0];
  }
  ~Background() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // The first output line starting with `prefix`, once written (waits at most 10 s).
  std::optional<std::string> line_starting(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t start = output_.starts_with(prefix) ? 0 : output_.find("\n" + prefix);
      if (start != std::string::npos) {
        const std::size_t begin = start == 0 ? 0 : start + 1;
        const std::size_t end = output_.find('\n', begin);
        if (end != std::string::npos) return output_.substr(begin, end - begin);
      }
      if (!read_some(100)) break;
    }
    return std::nullopt;
  }

  // The status waitpid gives once the command ended (waits at most 10 s).
  std::optional<int> wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      read_some(10);
    }
    while (status_ && read_some(0)) {
    }
    return status_;
  }

 private:
  // Reads what is there within `milliseconds`; false at the end of the output.
  bool read_some(int milliseconds) {
    pollfd ready{output_fd_, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) <= 0) return true;
    char buffer[4096];
    const ssize_t count = read(output_fd_, buffer, sizeof buffer);
    if (count <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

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
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.output,
            "kiv: KIV_EMULATE_FAIL_REQUEST: \"nonsense\" is not REQUEST:VALUE\n");
  const Outcome unknown = emulate("--fail-request 0x1234:EIO", "clean");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.output,
            "kiv: KIV_EMULATE_FAIL_REQUEST: 0x1234 is not a request of the KIV driver\n");
}

TEST_F(KivEmulateTest, InjectsFaultsIntoOpenMmapAndChosenRequests) {
  const std::pair<std::string, std::string> cases[] = {
      {"--fail-open EACCES", "open: 13\n"},
      {"--fail-open EACCES@2", "icu: 0x40780000\n"},
      {"--fail-mmap ENOMEM", "mmap: 12\n"},
      {"--fail-request 0xC008ED1F:EIO@1", "mailbox: 5\n"},
      {"--fail-request 0xC008ED1F:EIO@2", "icu: 0x40780000\n"},
  };
  for (const auto& [options, first_line] : cases) {
    const Outcome outcome = emulate(options, "clean");
    EXPECT_TRUE(outcome.output.starts_with(first_line)) << options << "\n" << outcome.output;
  }
}

TEST_F(KivEmulateTest, TheDriverReleasesWhatTheProgramLeftAttachedAndSaysSo) {
  const Outcome outcome = emulate("", "abandon");
  EXPECT_EQ(outcome.status, 1) << outcome.output;
  EXPECT_NE(outcome.output.find("\n  buffer released at close: index 0, address 0x"),
            std::string::npos)
      << outcome.output;
  EXPECT_TRUE(outcome.output.ends_with(", 4096 bytes\n")) << outcome.output;
}

// Signals sent to kiv reach the program; kiv waits for it, reports how it ended and leaves
// nothing behind: no program running, no file in the temporary folder.
TEST_F(KivEmulateTest, ForwardsTerminationSignalsAndWaitsForTheProgram) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const std::filesystem::path folder = std::filesystem::path(audit).concat("-tmp");
    std::filesystem::create_directory(folder);
    Background kiv("env TMPDIR=" + folder.string() + " " KIV_PROGRAM " emulate --device " + node +
                   " -- " KIV_EMULATOR_PROBE " " + node + " hold");
    const std::optional<std::string> holding = kiv.line_starting("holding ");
    ASSERT_TRUE(holding) << kiv.output();
    const pid_t program = std::stoi(holding->substr(8));
    ASSERT_EQ(kill(kiv.pid(), signal), 0);
    const std::optional<int> status = kiv.wait();
    if (kill(program, 0) == 0) {
      kill(program, SIGKILL);
      ADD_FAILURE() << "the program outlived kiv";
    }
    ASSERT_TRUE(status) << "kiv did not end\n" << kiv.output();
    ASSERT_TRUE(WIFEXITED(*status)) << kiv.output();
    EXPECT_EQ(WEXITSTATUS(*status), 128 + signal);
    EXPECT_TRUE(kiv.output().ends_with(fmt::format(
        "kiv: {} was killed by signal {} ({}) while it held the emulated device\n",
        KIV_EMULATOR_PROBE, signal, strsignal(signal))))
        << kiv.output();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
  }
}

TEST_F(KivEmulateTest, SaysHowFarAProgramKilledByASignalHadCome) {
  const Outcome let_go = emulate("", "let-go-die");
  EXPECT_EQ(let_go.status, 128 + SIGTERM);
  EXPECT_TRUE(let_go.output.ends_with(
      "kiv: " KIV_EMULATOR_PROBE
      " was killed by signal 15 (Terminated) after it let the emulated device go\n"))
      << let_go.output;

  const Outcome never = run(KIV_PROGRAM " emulate --device " + node + " -- sh -c 'kill -HUP $$'");
  EXPECT_EQ(never.status, 128 + SIGHUP);
  EXPECT_EQ(never.output,
            "kiv: sh was killed by signal 1 (Hangup) before it opened the emulated device\n");
}

TEST_F(KivEmulateTest, AMissingTemporaryFolderIsAFailureNotAnAbort) {
  const Outcome outcome = run("env TMPDIR=/nonexistent/kiv-tmp " KIV_PROGRAM " emulate -- true");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output,
            "kiv: cannot create a folder for the audit in /nonexistent/kiv-tmp: No such file or "
            "directory\n");
}

}  // namespace
