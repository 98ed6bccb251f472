// The device thread: scripted device-side writes, and marks recorded whatever unit answers.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "device_unit_fixture.hpp"

namespace kiv::emulator {
namespace {

class DeviceThreadTest : public DeviceUnitTest {};

TEST_F(DeviceThreadTest, ScriptedWritesLandAfterTheirDelay) {
  // Read before the writes are scheduled, so the time measured below cannot come out shorter than
  // the delay.
  const auto scheduled = std::chrono::steady_clock::now();
  device.write_register_after(kHostSyncRegister, 0x10005, 3ms);
  // Scheduled second but due first: a write must not wait behind an earlier one with a longer
  // delay. By the time the 3 ms write is seen, this one has landed.
  device.write_register_after(0x7FFFC, 9, 0us);
  EXPECT_EQ(node.wait_for(kHostSyncRegister, [](auto v) { return v != 0; }), 0x10005u);
  EXPECT_GE(std::chrono::steady_clock::now() - scheduled, 3ms);
  EXPECT_EQ(node.read(0x7FFFC), 9u);
}

TEST_F(DeviceThreadTest, MarksAreRecordedButNotAnsweredBeforeTheBootloaderRuns) {
  node.write(kMarkRegister, 5);
  // The next mark overwrites the same register, so the first must have been seen before it is
  // written.
  ASSERT_TRUE(eventually([&] { return !device.observed_marks().empty(); }));
  node.write(kMarkRegister, 0x10001);
  ASSERT_TRUE(eventually([&] { return device.observed_marks().size() == 2; }));
  // 0x10001 is recorded as 1, while the register keeps the whole value.
  EXPECT_EQ(device.observed_marks(), (std::vector<std::uint32_t>{5, 1}));
  EXPECT_EQ(node.read(kMarkRegister), 0x10001u);
}

// The program's signals never land on the device thread, whatever the program blocks.
TEST_F(DeviceThreadTest, TheDeviceThreadBlocksEverySignal) {
  const std::string own = std::to_string(gettid());
  std::size_t others = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == own) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
    }
    // Skips the seven characters of "SigBlk:" and reads the mask as hexadecimal. Signal n is bit n
    // - 1, so SIGINT, number 2, is 0x2.
    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
      EXPECT_NE(blocked & (1ull << (signal - 1)), 0u) << task.path() << " signal " << signal;
    }
    ++others;
  }
  EXPECT_GE(others, 1u);  // the device thread
}

}  // namespace
}  // namespace kiv::emulator
