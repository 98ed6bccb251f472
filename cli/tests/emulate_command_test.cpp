// `kiv emulate`: options, exit status, audit, fault injection and signals, with a probe that
// drives the node with plain system calls.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "preload_config.hpp"

namespace {

using kiv::testing::ProgramRun;
using kiv::testing::run_shell;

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
      if (read_some(100) == Read::end) break;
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
    // What is already there: a program that outlived the command still holds the pipe open.
    while (status_ && read_some(0) == Read::some) {
    }
    return status_;
  }

 private:
  enum class Read { some, none, end };
  // Reads what is there within `milliseconds`.
  Read read_some(int milliseconds) {
    pollfd ready{output_fd_, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) <= 0) return Read::none;
    char buffer[4096];
    const ssize_t count = read(output_fd_, buffer, sizeof buffer);
    if (count <= 0) return Read::end;
    output_.append(buffer, static_cast<std::size_t>(count));
    return Read::some;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

class KivEmulateTest : public ::testing::Test {
 protected:
  ProgramRun emulate(const std::string& options, const std::string& mode) {
    return run_shell(KIV_PROGRAM " emulate --device " + node + " " + options +
                     " -- " KIV_EMULATOR_PROBE " " + node + " " + mode);
  }

  const std::string node = "/dev/kiv-emulate-test-" + std::to_string(getpid());
  // A name of this test's own in the temporary folder.
  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("kiv-emulate-test-" + std::to_string(getpid())))
          .string();
};

TEST_F(KivEmulateTest, ExitsWithTheProgramsStatusAndPrintsTheAudit) {
  const ProgramRun clean = emulate("", "clean");
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_TRUE(clean.out.starts_with("icu: 0x40780000\nemulated KIV device audit of process "))
      << clean.out;
  EXPECT_TRUE(clean.out.ends_with(": clean\n")) << clean.out;

  const ProgramRun failing = emulate("--fail-request 0xC008ED0A:EIO", "clean");
  EXPECT_EQ(failing.status, 5) << failing.out;

  const ProgramRun leaking = emulate("--icu-answer 0x12340000", "leak");
  EXPECT_EQ(leaking.status, 1) << leaking.out;
  EXPECT_NE(leaking.out.find("icu: 0x12340000\n"), std::string::npos);
  EXPECT_NE(leaking.out.find("  open descriptors: 1\n"), std::string::npos);
}

TEST_F(KivEmulateTest, RefusesBadOptionsBeforeRunning) {
  const ProgramRun outcome = emulate("--fail-request nonsense", "clean");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "kiv: KIV_EMULATE_FAIL_REQUEST: \"nonsense\" is not REQUEST:VALUE\n");
  const ProgramRun unknown = emulate("--fail-request 0x1234:EIO", "clean");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out,
            "kiv: KIV_EMULATE_FAIL_REQUEST: 0x1234 is not a request of the KIV driver\n");
}

// Each flag of the emulated device's option table reaches the program as its variable; options
// that set the same variable cannot go together.
TEST_F(KivEmulateTest, FlagsReachTheProgramAsTheirVariables) {
  for (const kiv::emulator::DeviceOption& option : kiv::emulator::device_options()) {
    if (option.form != kiv::emulator::OptionForm::flag) continue;
    const ProgramRun outcome =
        run_shell(fmt::format("{} emulate --device {} {} -- sh -c 'echo ${}'", KIV_PROGRAM, node,
                              option.name, option.variable));
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.out, fmt::format("{}\n", option.flag_value)) << option.name;
  }
  const ProgramRun both = emulate("--autoloader-delay-us 5 --autoloader-never", "clean");
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(both.out.starts_with("kiv: --autoloader-delay-us excludes --autoloader-never\n"))
      << both.out;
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
    const ProgramRun outcome = emulate(options, "clean");
    EXPECT_TRUE(outcome.out.starts_with(first_line)) << options << "\n" << outcome.out;
  }
}

TEST_F(KivEmulateTest, TheDriverReleasesWhatTheProgramLeftAttachedAndSaysSo) {
  const ProgramRun outcome = emulate("", "abandon");
  EXPECT_EQ(outcome.status, 1) << outcome.out;
  EXPECT_NE(outcome.out.find("\n  buffer released at close: index 0, address 0x"),
            std::string::npos)
      << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with(", 4096 bytes\n")) << outcome.out;
}

// Signals sent to kiv reach the program; kiv waits for it, reports how it ended and leaves
// nothing behind: no program running, no file in the temporary folder.
TEST_F(KivEmulateTest, ForwardsTerminationSignalsAndWaitsForTheProgram) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const std::filesystem::path folder = std::filesystem::path(scratch).concat("-tmp");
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
    EXPECT_TRUE(kiv.output().ends_with(
        fmt::format("kiv: {} was killed by signal {} ({}) while it held the emulated device\n",
                    KIV_EMULATOR_PROBE, signal, strsignal(signal))))
        << kiv.output();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
  }
}

// A signal sent to kiv's process group, or to kiv and then its group as timeout sends it,
// reaches the program once: a Python program would otherwise be interrupted again in its
// clean-up.
TEST_F(KivEmulateTest, ASignalSentToKivsGroupReachesTheProgramOnce) {
  struct Case {
    const char* name;
    const char* prefix;
    bool signal_the_group;
  };
  for (const Case& sent : {Case{"kill -- -PGID", "setsid ", true},
                           Case{"timeout -s INT", "timeout -s INT 1 ", false}}) {
    SCOPED_TRACE(sent.name);
    Background kiv(std::string(sent.prefix) + KIV_PROGRAM " emulate --device " + node +
                   " -- " KIV_EMULATOR_PROBE " " + node + " interrupts");
    ASSERT_TRUE(kiv.line_starting("holding ")) << kiv.output();
    if (sent.signal_the_group) {
      ASSERT_EQ(kill(-kiv.pid(), SIGINT), 0);
    }
    const std::optional<std::string> counted = kiv.line_starting("interrupts ");
    ASSERT_TRUE(counted) << kiv.output();
    EXPECT_EQ(*counted, "interrupts 1");
    ASSERT_TRUE(kiv.wait()) << kiv.output();
  }
}

// kiv emulate in an interactive shell: the program has the terminal, Ctrl-Z stops the job and
// fg resumes it, and Ctrl-C reaches the program once.
TEST_F(KivEmulateTest, UnderAShellTheProgramHasTheTerminalAndTheJobStopsAndResumes) {
  int terminal = -1;
  const pid_t shell = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0) << std::strerror(errno);
  if (shell == 0) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGTSTP}) std::signal(signal, SIG_DFL);
    setenv("PS1", "$ ", 1);
    execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", nullptr);
    _exit(127);
  }
  std::string seen;
  // Reads the terminal until `text` shows after what was already matched (at most 10 s).
  std::size_t from = 0;
  const auto shows = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (const std::size_t at = seen.find(text, from); at != std::string::npos) {
        from = at + text.size();
        return true;
      }
      pollfd ready{terminal, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t count = read(terminal, buffer, sizeof buffer);
      if (count <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(count));
    }
    return false;
  };
  const auto type = [&](const std::string& text) {
    ASSERT_EQ(write(terminal, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  // A line typed before the prompt shows may be thrown away as the shell sets the terminal up.
  ASSERT_TRUE(shows("$ ")) << seen;
  type(KIV_PROGRAM " emulate --device " + node + " -- " KIV_EMULATOR_PROBE " " + node +
       " interrupts\n");
  ASSERT_TRUE(shows("\nholding ")) << seen;
  ASSERT_TRUE(shows("\r\n")) << seen;
  const pid_t program = std::stoi(seen.substr(seen.rfind("holding ") + 8));
  // The terminal's foreground process group, once it is the program's (at most 10 s).
  const auto program_has_terminal = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tcgetpgrp(terminal) != program && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return tcgetpgrp(terminal) == program;
  };
  ASSERT_TRUE(program_has_terminal()) << seen;
  type("\x1a");
  ASSERT_TRUE(shows("Stopped")) << seen;
  ASSERT_TRUE(shows("$ ")) << seen;
  type("fg\n");
  ASSERT_TRUE(program_has_terminal()) << seen;
  type("\x03");
  EXPECT_TRUE(shows("interrupts 1\r\n")) << seen;
  ASSERT_TRUE(shows("$ ")) << seen;
  type("echo status=$?\n");
  EXPECT_TRUE(shows("status=0\r\n")) << seen;
  type("exit\n");
  close(terminal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(shell, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waitpid(shell, &status, WNOHANG) == 0) {
    kill(-shell, SIGKILL);
    waitpid(shell, &status, 0);
    ADD_FAILURE() << "the shell did not end\n" << seen;
  }
}

// SIGKILL leaves kiv no time to clean up: the program goes with it, and the next kiv emulate
// removes the folder it left, but nothing that is not plainly an abandoned run folder.
TEST_F(KivEmulateTest, AKivKilledOutrightTakesItsProgramAlongAndTheNextRemovesItsFolder) {
  const kiv::testing::TempDir dir;
  const std::filesystem::path folder = dir / "tmp";
  const std::filesystem::path elsewhere = dir / "elsewhere";
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory(elsewhere);
  std::FILE* kept = std::fopen((elsewhere / "kept").c_str(), "w");
  ASSERT_NE(kept, nullptr);
  std::fclose(kept);

  Background kiv("env TMPDIR=" + folder.string() + " " KIV_PROGRAM " emulate --device " + node +
                 " -- " KIV_EMULATOR_PROBE " " + node + " hold");
  const std::optional<std::string> holding = kiv.line_starting("holding ");
  ASSERT_TRUE(holding) << kiv.output();
  const pid_t program = std::stoi(holding->substr(8));
  const int program_end = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  ASSERT_GE(program_end, 0) << std::strerror(errno);
  ASSERT_EQ(kill(kiv.pid(), SIGKILL), 0);
  const std::optional<int> status = kiv.wait();
  ASSERT_TRUE(status && WIFSIGNALED(*status)) << kiv.output();
  pollfd ended{program_end, POLLIN, 0};
  if (poll(&ended, 1, 10'000) != 1) {
    kill(program, SIGKILL);
    ADD_FAILURE() << "the program outlived kiv";
  }
  close(program_end);

  const std::string dead = fmt::format("kiv-emulate-{}-", kiv.pid());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    left.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(dead)) << left[0];
  // Named as a run folder of a kiv that is gone, but a link; and the folder of a live kiv.
  std::filesystem::create_directory_symlink(elsewhere, folder / (dead + "link00"));
  const std::string live = fmt::format("kiv-emulate-{}-live00", getpid());
  std::filesystem::create_directory(folder / live);

  const ProgramRun next = run_shell("env TMPDIR=" + folder.string() +
                                    " " KIV_PROGRAM " emulate --device " + node + " -- true");
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_FALSE(std::filesystem::exists(folder / left[0]));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / (dead + "link00")));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "kept"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / live));
}

TEST_F(KivEmulateTest, SaysHowFarAProgramKilledByASignalHadCome) {
  const ProgramRun let_go = emulate("", "let-go-die");
  EXPECT_EQ(let_go.status, 128 + SIGTERM);
  EXPECT_TRUE(let_go.out.ends_with(
      "kiv: " KIV_EMULATOR_PROBE
      " was killed by signal 15 (Terminated) after it let the emulated device go\n"))
      << let_go.out;

  const ProgramRun never =
      run_shell(KIV_PROGRAM " emulate --device " + node + " -- sh -c 'kill -HUP $$'");
  EXPECT_EQ(never.status, 128 + SIGHUP);
  EXPECT_EQ(never.out,
            "kiv: sh was killed by signal 1 (Hangup) before it opened the emulated device\n");
}

// The emulated device would hide what is at its path from the program.
TEST_F(KivEmulateTest, RefusesAPathThatIsThereAndIsNotADeviceNode) {
  const kiv::testing::TempDir dir;
  const std::string file = (dir / "app.kivpkg").string();
  std::FILE* made = std::fopen(file.c_str(), "w");
  ASSERT_NE(made, nullptr);
  std::fclose(made);
  for (const std::string& path : {file, dir.path().string(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    for (const std::string& given : {"--device " + path, "env KIV_DEVICE=" + path}) {
      const std::string command = given.starts_with("env")
                                      ? given + " " KIV_PROGRAM " emulate -- true"
                                      : KIV_PROGRAM " emulate " + given + " -- true";
      const ProgramRun run = run_shell(command);
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_TRUE(run.out.starts_with(
          "kiv: " + path +
          " is there and is not a KIV device node: the emulated device would hide it from the "
          "program; give --device (or KIV_DEVICE) a path that names nothing\n"))
          << run.out;
    }
  }
}

// Each process that opened the device writes its part of the audit as it exits: a part that is
// missing is a use of the device nobody checked.
TEST_F(KivEmulateTest, AMissingAuditIsAFailure) {
  for (const std::string removal : {"rm -f \"$KIV_EMULATE_AUDIT\"", ": > \"$KIV_EMULATE_AUDIT\""}) {
    SCOPED_TRACE(removal);
    const ProgramRun run =
        run_shell(KIV_PROGRAM " emulate --device " + node + " -- sh -c '" KIV_EMULATOR_PROBE " " +
                  node + " clean && " + removal + "'");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(" opened the emulated device but left no audit of it\n"),
              std::string::npos)
        << run.out;
  }
}

// A kiv killed outright takes along the processes its program started, which carry the
// emulated device; one that does not carry it keeps the run folder from being removed while it
// lives, as it may still write there.
TEST_F(KivEmulateTest, AKivKilledOutrightTakesItsProgramsProcessesAlong) {
  const kiv::testing::TempDir dir;
  const std::filesystem::path folder = dir / "tmp";
  std::filesystem::create_directory(folder);
  Background kiv(
      "env TMPDIR=" + folder.string() + " " KIV_PROGRAM " emulate --device " + node +
      " -- sh -c '(" KIV_EMULATOR_PROBE " " + node +
      " hold) & env -u KIV_EMULATE_AUDIT -u LD_PRELOAD sleep 30 & echo \"sleeper $!\"; wait'");
  const std::optional<std::string> sleeper_line = kiv.line_starting("sleeper ");
  const std::optional<std::string> holding = kiv.line_starting("holding ");
  ASSERT_TRUE(holding && sleeper_line) << kiv.output();
  const pid_t program = std::stoi(holding->substr(8));
  const pid_t sleeper = std::stoi(sleeper_line->substr(8));
  // Until it runs sleep, it is a copy of the shell that carries the device.
  const auto comm = [&] {
    std::ifstream file(fmt::format("/proc/{}/comm", sleeper));
    std::string name;
    std::getline(file, name);
    return name;
  };
  for (int k = 0; k < 1000 && comm() != "sleep"; ++k) usleep(10'000);
  ASSERT_EQ(comm(), "sleep");
  const int program_end = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  ASSERT_GE(program_end, 0) << std::strerror(errno);
  ASSERT_EQ(kill(kiv.pid(), SIGKILL), 0);
  ASSERT_TRUE(kiv.wait());
  pollfd ended{program_end, POLLIN, 0};
  if (poll(&ended, 1, 10'000) != 1) {
    kill(program, SIGKILL);
    ADD_FAILURE() << "the program's process outlived kiv";
  }
  close(program_end);

  const auto folders = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
  };
  ASSERT_EQ(folders(), 1u);
  const std::string next_run =
      "env TMPDIR=" + folder.string() + " " KIV_PROGRAM " emulate --device " + node + " -- true";
  EXPECT_EQ(run_shell(next_run).status, 0);
  EXPECT_EQ(folders(), 1u) << "the folder of a run whose process lives on was removed";
  // Once it is gone (its lock with it), the next run removes the folder.
  kill(sleeper, SIGKILL);
  for (int k = 0; k < 100 && folders() != 0; ++k) {
    EXPECT_EQ(run_shell(next_run).status, 0);
    usleep(100'000);
  }
  EXPECT_EQ(folders(), 0u);
}

TEST_F(KivEmulateTest, AMissingTemporaryFolderIsAFailureNotAnAbort) {
  const ProgramRun outcome =
      run_shell("env TMPDIR=/nonexistent/kiv-tmp " KIV_PROGRAM " emulate -- true");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "kiv: cannot create a folder for the audit in /nonexistent/kiv-tmp: No such file or "
            "directory\n");
}

}  // namespace
