// Drives an emulated node with plain system calls, for the preload tests.
// Usage: kiv_emulator_probe PATH clean|leak
// Prints the ICU's answer word, or the failing step and its errno.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct MailboxArgument {
  const std::uint32_t* sent;
  std::uint32_t* received;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool leak = std::strcmp(argv[2], "leak") == 0;
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("open: %d\n", errno);
    return 3;
  }
  void* window = mmap(nullptr, 0x80000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (window == MAP_FAILED) return 4;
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
  if (!leak) {
    munmap(window, 0x80000);
    close(fd);
  }
  return status;
}
