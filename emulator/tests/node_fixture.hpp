// A test fixture with an emulated device at a path of its own and helpers to open and map
// its node with plain system calls, the way the driver library does.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/emulator/emulated_device.hpp"

namespace kiv::emulator {

inline std::string unique_node_path() {
  static int counter = 0;
  return "/dev/kiv-emulator-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// An open and mapped node, released in reverse order.
class OpenNode {
 public:
  explicit OpenNode(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) return;
    void* mapping = mmap(nullptr, 0x80000, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapping != MAP_FAILED) window_ = static_cast<volatile std::uint32_t*>(mapping);
  }
  ~OpenNode() {
    if (window_ != nullptr) munmap(const_cast<std::uint32_t*>(window_), 0x80000);
    if (fd_ >= 0) ::close(fd_);
  }
  OpenNode(const OpenNode&) = delete;
  OpenNode& operator=(const OpenNode&) = delete;

  bool ok() const { return fd_ >= 0 && window_ != nullptr; }
  int fd() const { return fd_; }
  std::uint32_t read(std::uint32_t offset) const { return window_[offset / 4]; }
  void write(std::uint32_t offset, std::uint32_t value) { window_[offset / 4] = value; }
  int request(unsigned long code, std::uint64_t argument) { return ::ioctl(fd_, code, argument); }
  int request(unsigned long code, const void* argument) { return ::ioctl(fd_, code, argument); }

  // Polls `offset` until `done(value)` or a generous deadline; the last value read.
  template <typename Done>
  std::uint32_t wait_for(std::uint32_t offset, Done done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint32_t value = read(offset);
    while (!done(value) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      value = read(offset);
    }
    return value;
  }

 private:
  int fd_;
  volatile std::uint32_t* window_ = nullptr;
};

}  // namespace kiv::emulator
