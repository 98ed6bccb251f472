/*
 * Checks, from the calling program's side, that C library calls on an emulated device's node are
 * answered by the emulator while calls on other files reach the real system. Each test creates a
 * device at a path of its own and makes plain open, dup, ioctl, mmap and close calls. The device's
 * records of opens, requests and what is still open or mapped then show which calls reached it. A
 * descriptor belongs to the node from its opening or duplication until it is closed or replaced.
 */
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

// The entry points glibc uses for open and openat in fortified builds. They are declared here so
// that the tests can call them directly.
extern "C" int __open_2(const char* path, int flags);
extern "C" int __openat_2(int directory, const char* path, int flags);

namespace kiv::emulator {
namespace {

using OpenFunction = int (*)(const char*, int, ...);

TEST(Interception, OtherPathsAndDescriptorsPassThrough) {
  EmulatedDevice device(unique_node_path());
  // A writable array, because mkstemp replaces the X characters in place.
  char name[] = "/tmp/kiv-emulator-test-XXXXXX";
  const int created = mkstemp(name);
  ASSERT_GE(created, 0);
  ASSERT_EQ(write(created, "abc", 3), 3);
  ASSERT_EQ(close(created), 0);

  for (int fd : {open(name, O_RDONLY), openat(AT_FDCWD, name, O_RDONLY), open64(name, O_RDONLY),
                 __open_2(name, O_RDONLY), __openat_2(AT_FDCWD, name, O_RDONLY)}) {
    ASSERT_GE(fd, 0);
    // One byte longer than the content and zeroed, so the text read is terminated.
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
  // Neither the opens nor the FIONREAD requests above were counted as the device's.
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
    // None of these opens asked for O_CLOEXEC, so the flag must not appear on the descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(close(fd), 0);
  }
  // Seven ways of opening, each followed by one request.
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
    // A snapshot taken while the node is open; leaving the block destroys the node, which closes
    // and unmaps it.
    const Audit open = device.audit();
    EXPECT_EQ(open.open_descriptors, 1u);
    EXPECT_EQ(open.mapped_windows, 1u);
    EXPECT_FALSE(open.clean());
    EXPECT_EQ(open.describe(), "open descriptors: 1\nmapped windows: 1");
  }
  EXPECT_TRUE(device.audit().clean());
  EXPECT_EQ(device.audit().describe(), "clean");
}

TEST(Interception, DuplicatesOfANodeDescriptorKeepTalkingToTheDriver) {
  EmulatedDevice device(unique_node_path());
  const int fd = open(device.path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int spare = open("/dev/null", O_RDONLY);
  const int other_spare = open("/dev/null", O_RDONLY);
  ASSERT_GE(spare, 0);
  ASSERT_GE(other_spare, 0);
  // The spare descriptors are open beforehand so that dup2 and dup3 have known numbers to replace.
  const int copies[] = {dup(fd), dup2(fd, spare), dup3(fd, other_spare, O_CLOEXEC),
                        fcntl(fd, F_DUPFD, 100), fcntl(fd, F_DUPFD_CLOEXEC, 0)};
  EXPECT_EQ(copies[1], spare);
  EXPECT_EQ(copies[2], other_spare);
  EXPECT_GE(copies[3], 100);
  // The original and its five copies.
  EXPECT_EQ(device.audit().open_descriptors, 6u);

  // Closing the original leaves the copies with the driver.
  ASSERT_EQ(close(fd), 0);
  for (int copy : copies) {
    ASSERT_GE(copy, 0);
    EXPECT_EQ(ioctl(copy, 0xC008ED0A, 0), 0) << copy;  // a bare memfd would say ENOTTY
  }
  EXPECT_EQ(device.requests().size(), 5u);
  // Duplicating is not opening, so the count stays at one.
  EXPECT_EQ(device.opens(), 1u);
  for (int copy : copies) EXPECT_EQ(close(copy), 0);
  EXPECT_TRUE(device.audit().clean()) << device.audit().describe();
}

TEST(Interception, DuplicatingOverANodeDescriptorClosesItForTheDriver) {
  EmulatedDevice device(unique_node_path());
  const int fd = open(device.path().c_str(), O_RDWR);
  const int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_GE(null, 0);
  ASSERT_EQ(dup2(null, fd), fd);
  // dup2 closes its target silently. The number fd is still open, but it now means /dev/null and
  // the driver must have let it go.
  EXPECT_EQ(device.audit().open_descriptors, 0u);
  EXPECT_EQ(ioctl(fd, 0xC008ED0A, 0), -1);  // /dev/null's own answer
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_TRUE(device.requests().empty());
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(close(null), 0);
}

TEST(Interception, OpenAndMmapFailOnRequest) {
  EmulatedDevice device(unique_node_path());
  // The 2 picks the second open from here: the first and third succeed.
  device.fail_open(EACCES, 2);
  device.fail_mmap(ENOMEM);
  const char* path = device.path().c_str();
  const int first = open(path, O_RDWR);
  EXPECT_GE(first, 0);
  EXPECT_EQ(open(path, O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
  const int third = open(path, O_RDWR);
  EXPECT_GE(third, 0);
  // Three attempts were made, but the failed one does not count.
  EXPECT_EQ(device.opens(), 2u);

  EXPECT_EQ(mmap(nullptr, 0x80000, PROT_READ | PROT_WRITE, MAP_SHARED, first, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(device.audit().mapped_windows, 0u);
  // Other mappings are not the node's.
  void* anonymous = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(anonymous, MAP_FAILED);
  munmap(anonymous, 4096);
  EXPECT_EQ(close(first), 0);
  EXPECT_EQ(close(third), 0);
}

TEST(Interception, RemovedDeviceNoLongerAnswers) {
  std::string path;
  {
    EmulatedDevice device(unique_node_path());
    // Copied out, because the path is needed after the device is gone.
    path = device.path();
  }
  EXPECT_EQ(open(path.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace kiv::emulator
