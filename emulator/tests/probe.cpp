// Drives an emulated node with plain system calls, for the preload tests.
// Usage: kiv_emulator_probe PATH MODE, MODE one of
//   clean        attach, ask the ICU, let the device go
//   leak         the same, but exit with the node open and mapped
//   abandon      attach a buffer and let the device go without detaching it
//   hold         attach, print "holding PID", then wait for a signal
//   lock         the same, with the node locked as a driver's open for work locks it (flock)
//   let-go-die   attach, let the device go, then die by SIGTERM
//   interrupts   attach, print "holding PID", wait for a SIGINT and half a second more, print
//                "interrupts N" with the number that arrived, let the device go
// Prints the ICU's answer word, or the failing step and its errno.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

struct MailboxArgument {
  const std::uint32_t* sent;
  std::uint32_t* received;
};

struct AttachBufferArgument {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};

alignas(4096) std::uint8_t buffer[4096];

bool is(const char* mode, const char* name) {
  return std::strcmp(mode, name) == 0;
}

// Counts SIGINTs, blocked since the start: the first within 10 s, then any within 500 ms.
int count_interrupts() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  timespec wait{10, 0};
  int count = 0;
  for (;;) {
    // A stop and a continue end the wait early: it starts again.
    const int signal = sigtimedwait(&interrupt, nullptr, &wait);
    if (signal < 0 && errno == EINTR) continue;
    if (signal != SIGINT) return count;
    ++count;
    wait = timespec{0, 500'000'000};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* mode = argv[2];
  if (is(mode, "interrupts")) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);
  }
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("open: %d\n", errno);
    return 3;
  }
  void* window = mmap(nullptr, 0x80000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (window == MAP_FAILED) {
    std::printf("mmap: %d\n", errno);
    return 4;
  }
  int status = 0;
  const std::uint32_t sent[5] = {0x4078020E, 0, 0, 0, 0};
  std::uint32_t received[5] = {};
  const MailboxArgument argument{sent, received};
  if (ioctl(fd, 0xC008ED0A, 0) != 0) {
    std::printf("attach: %d\n", errno);
    status = 5;
  } else if (ioctl(fd, 0xC008ED1F, &argument) != 0) {
    std::printf("mailbox: %d\n", errno);
    status = 5;
  } else {
    std::printf("icu: 0x%x\n", received[0]);
  }
  if (is(mode, "abandon")) {
    const AttachBufferArgument attach{0, sizeof buffer, reinterpret_cast<std::uint64_t>(buffer)};
    if (ioctl(fd, 0xC008ED0B, &attach) != 0) std::printf("attach buffer: %d\n", errno);
  }
  if (is(mode, "lock") && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::printf("lock: %d\n", errno);
    return 6;
  }
  if (is(mode, "hold") || is(mode, "lock")) {
    std::printf("holding %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (;;) pause();
  }
  if (is(mode, "interrupts")) {
    std::printf("holding %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::printf("interrupts %d\n", count_interrupts());
  }
  if (!is(mode, "leak")) {
    munmap(window, 0x80000);
    close(fd);
  }
  if (is(mode, "let-go-die")) {
    std::fflush(stdout);
    raise(SIGTERM);
  }
  return status;
}
