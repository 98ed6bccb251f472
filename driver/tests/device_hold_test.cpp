// The exclusive hold an open for work takes on a device: a second opener is refused at once,
// in this process or another, naming the holder; looks open beside the holder. The other
// process is the emulator's probe under the emulator's preload library, whose own emulated
// device locks the same file that stands for the node.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/read_file.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/device_list.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

extern char** environ;

namespace kiv::driver {
namespace {

std::string own_program() {
  auto comm = base::read_file("/proc/self/comm", 64);
  std::string text(comm->begin(), comm->end());
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

class DeviceHold : public ::testing::Test {
 protected:
  DeviceHold() { std::ofstream(node).put('\0'); }

  // The probe's command under the preload library, with its own emulated device at the node.
  std::vector<std::string> probe_command(const char* mode) const {
    return {"/usr/bin/env",
            "LD_PRELOAD=" KIV_EMULATOR_PRELOAD,
            "KIV_EMULATE_DEVICE=" + node,
            "KIV_EMULATE_AUDIT=" + (dir / "audit").string(),
            KIV_EMULATOR_PROBE,
            node,
            mode};
  }

  const testing::TempDir dir;
  // A file stands for the node, as `kiv emulate --devices` makes one: its lock is seen by every
  // process.
  const std::string node = (dir / "kiv0").string();
  emulator::EmulatedDevice emulated{node};
};

TEST_F(DeviceHold, ASecondOpenerInThisProcessIsRefusedUntilTheFirstLetsGo) {
  {
    const auto first = Device::open(node);
    ASSERT_TRUE(first) << first.error().display();
    const auto second = Device::open(node);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), fmt::format("device busy: {} is held by process {} ({})",
                                                    node, getpid(), own_program()));
    EXPECT_EQ(second.error().debug(),
              fmt::format("Busy {{ node: \"{}\", pid: {}, program: \"{}\" }}", node, getpid(),
                          own_program()));
    EXPECT_EQ(second.error().kind(), ErrorKind::io);
    EXPECT_EQ(second.error().os_error(), EBUSY);
    // Looks go beside the holder.
    EXPECT_TRUE(Device::open(node, nullptr, OpenFor::look));
  }
  EXPECT_TRUE(Device::open(node));
  // The refused open left nothing open.
  EXPECT_TRUE(emulated.audit().clean()) << emulated.audit().describe();
}

// Without a file that stands for it, the node is held within this process alone, and the
// system cannot tell by whom.
TEST(DeviceHoldWithoutFile, IsKeptWithinTheProcess) {
  const testing::TempDir dir;
  const std::string node = (dir / "kiv0").string();
  const emulator::EmulatedDevice emulated(node);
  const auto first = Device::open(node);
  ASSERT_TRUE(first) << first.error().display();
  const auto second = Device::open(node);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), fmt::format("device busy: {} is already held", node));
}

TEST_F(DeviceHold, AnOpenerInAnotherProcessIsRefusedEitherWay) {
  // This process holds: the probe's lock fails with EWOULDBLOCK.
  {
    const auto held = Device::open(node);
    ASSERT_TRUE(held) << held.error().display();
    const testing::ProgramRun refused = testing::run_program(probe_command("lock"), dir.path());
    EXPECT_EQ(refused.status, 6) << refused.out << refused.err;
    EXPECT_TRUE(refused.out.ends_with(fmt::format("lock: {}\n", EWOULDBLOCK))) << refused.out;
  }

  // The probe holds: this process's open is refused, naming it.
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const std::vector<std::string> command = probe_command("lock");
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t probe = 0;
  ASSERT_EQ(posix_spawn(&probe, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  // "icu: ...", then "holding PID" once it holds; the wait ends when the probe dies, or after
  // 10 s.
  std::string lines;
  char chunk[256];
  pollfd ready{output[0], POLLIN, 0};
  while (lines.find("holding") == std::string::npos && poll(&ready, 1, 10'000) == 1) {
    const ssize_t got = read(output[0], chunk, sizeof chunk);
    if (got <= 0) break;
    lines.append(chunk, static_cast<std::size_t>(got));
  }
  close(output[0]);
  EXPECT_NE(lines.find(fmt::format("holding {}", probe)), std::string::npos) << lines;
  const auto refused = Device::open(node);
  ASSERT_FALSE(refused);
  // The kernel keeps 15 bytes of a program's name.
  EXPECT_EQ(refused.error().display(),
            fmt::format("device busy: {} is held by process {} (kiv_emulator_pr)", node, probe));
  EXPECT_EQ(device_holder(node), (DeviceHolder{probe, "kiv_emulator_pr"}));
  kill(probe, SIGKILL);
  waitpid(probe, nullptr, 0);
  // A holder that dies lets go.
  EXPECT_TRUE(Device::open(node));
}

}  // namespace
}  // namespace kiv::driver
