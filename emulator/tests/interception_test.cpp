#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kiv/emulator/emulated_device.hpp"
#include "node_fixture.hpp"

extern "C" int __open_2(const char* path, int flags);
extern "C" int __openat_2(int directory, const char* path, int flags);

namespace kiv::emulator {
namespace {

using OpenFunction = int (*)(const char*, int, ...);

TEST(Interception, OtherPathsAndDescriptorsPassThrough) {
  EmulatedDevice device(unique_node_path());
  char name[] = "/tmp/kiv-emulator-test-XXXXXX";
  const int created = mkstemp(name);
  ASSERT_GE(created, 0);
  ASSERT_EQ(write(created, "abc", 3), 3);
  ASSERT_EQ(close(created), 0);

  for (int fd : {open(name, O_RDONLY), openat(AT_FDCWD, name, O_RDONLY), open64(name, O_RDONLY),
                 __open_2(name, O_RDONLY), __openat_2(AT_FDCWD, name, O_RDONLY)}) {
    ASSERT_GE(fd, 0);
    char buffer[4] = {};
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
    int available = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &available), 0);  // a real file answers the real ioctl
    EXPECT_EQ(close(fd), 0);
  }
  EXPECT_EQ(open("/nonexistent/kiv", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  unlink(name);
  EXPECT_TRUE(device.requests().empty());
  EXPECT_EQ(device.opens(), 0u);
}

TEST(Interception, EveryOpenVariantReachesTheNode) {
  EmulatedDevice device(unique_node_path());
  const char* path = device.path().c_str();
  // Looked up the way another library's calls are bound: the emulator must come first.
  auto looked_up = reinterpret_cast<OpenFunction>(dlsym(RTLD_DEFAULT, "open"));
  ASSERT_NE(looked_up, nullptr);
  for (int fd : {open(path, O_RDWR), openat(AT_FDCWD, path, O_RDWR), open64(path, O_RDWR),
                 openat64(AT_FDCWD, path, O_RDWR), __open_2(path, O_RDWR),
                 __openat_2(AT_FDCWD, path, O_RDWR), looked_up(path, O_RDWR)}) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, 0xC008ED0A, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(close(fd), 0);
  }
  EXPECT_EQ(device.opens(), 7u);
  EXPECT_EQ(device.requests().size(), 7u);
  EXPECT_TRUE(device.audit().clean()) << device.audit().describe();
}

TEST(Interception, WindowIsSharedMemoryOfTheDevice) {
  EmulatedDevice device(unique_node_path());
  OpenNode node(device.path());
  ASSERT_TRUE(node.ok());
  EXPECT_NE(fcntl(node.fd(), F_GETFD) & FD_CLOEXEC, 0);
  node.write(0x7FFFC, 0xCAFEF00D);
  EXPECT_EQ(device.read_register(0x7FFFC), 0xCAFEF00Du);
  device.write_register(0x2000, 0x1234);
  EXPECT_EQ(node.read(0x2000), 0x1234u);

  // A second open sees the same registers, as on a real device.
  OpenNode second(device.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.read(0x7FFFC), 0xCAFEF00Du);
}

TEST(Interception, AuditCountsWhatWasLeftBehind) {
  EmulatedDevice device(unique_node_path());
  {
    auto node = std::make_unique<OpenNode>(device.path());
    ASSERT_TRUE(node->ok());
    const Audit open = device.audit();
    EXPECT_EQ(open.open_descriptors, 1u);
    EXPECT_EQ(open.mapped_windows, 1u);
    EXPECT_FALSE(open.clean());
    EXPECT_EQ(open.describe(), "open descriptors: 1\nmapped windows: 1");
  }
  EXPECT_TRUE(device.audit().clean());
  EXPECT_EQ(device.audit().describe(), "clean");
}

TEST(Interception, RemovedDeviceNoLongerAnswers) {
  std::string path;
  {
    EmulatedDevice device(unique_node_path());
    path = device.path();
  }
  EXPECT_EQ(open(path.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace kiv::emulator
