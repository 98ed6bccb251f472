/*
 * Backs the emulated registers with a memfd, so that the device's mapping and those made through
 * duplicated descriptors share memory; count_host_mappings finds the others by the memfd's name.
 */
#include "register_window.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "device_registers.hpp"
#include "interception.hpp"

namespace kiv::emulator {

namespace {

[[noreturn]] void give_up(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

RegisterWindow::RegisterWindow() {
  memfd_name_ = fmt::format("kiv-window-{}", static_cast<const void*>(this));
  memfd_ = above_standard_streams(memfd_create(memfd_name_.c_str(), MFD_CLOEXEC));
  if (memfd_ < 0) give_up("kiv emulator: memfd_create");
  // A new memfd is empty. This extends it with zeros; without it, touching the mapping would raise
  // SIGBUS.
  if (ftruncate(memfd_, kWindowSize) != 0) give_up("kiv emulator: ftruncate");
  void* mapping = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
  if (mapping == MAP_FAILED) give_up("kiv emulator: mmap");
  words_ = static_cast<std::uint32_t*>(mapping);
}

RegisterWindow::~RegisterWindow() {
  munmap(words_, kWindowSize);
  real_close(memfd_);
}

int RegisterWindow::new_descriptor(int flags) const {
  return real_duplicate(memfd_, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD);
}

std::size_t RegisterWindow::count_host_mappings() const {
  std::ifstream maps("/proc/self/maps");
  const std::string suffix = fmt::format("/memfd:{} (deleted)", memfd_name_);
  const std::uintptr_t own = reinterpret_cast<std::uintptr_t>(words_);
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with(suffix)) continue;
    // A line of maps begins with the start address in hexadecimal, and strtoull stops at the dash
    // after it. The device's own mapping is the one starting at words_.
    if (std::strtoull(line.c_str(), nullptr, 16) != own) ++count;
  }
  return count;
}

}  // namespace kiv::emulator
