// The device's configuration register window: a memfd of 0x80000 bytes that the device maps
// for itself and hands out (duplicated) as the node's descriptors, so that the host's mmap of
// the node is real shared memory with the device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv::emulator {

class RegisterWindow {
 public:
  // Creates and maps the window, all registers 0. Aborts when the system refuses: without a
  // window there is no device to emulate.
  RegisterWindow();
  ~RegisterWindow();
  RegisterWindow(const RegisterWindow&) = delete;
  RegisterWindow& operator=(const RegisterWindow&) = delete;

  // Single 32-bit accesses, as the hardware makes them.
  std::uint32_t load(std::uint32_t offset) const { return word(offset).load(); }
  void store(std::uint32_t offset, std::uint32_t value) { word(offset).store(value); }
  // Writes `desired` only if the register still holds `expected` (the host did not write it);
  // whether it did.
  bool store_if_unchanged(std::uint32_t offset, std::uint32_t expected, std::uint32_t desired) {
    return word(offset).compare_exchange_strong(expected, desired);
  }

  // A new descriptor of the window for an open of the node with `flags` (O_CLOEXEC honoured),
  // or -1 with errno set.
  int new_descriptor(int flags) const;
  // The window's own descriptor.
  int descriptor() const { return memfd_; }
  // How many mappings of the window the process holds besides the device's own.
  std::size_t count_host_mappings() const;

 private:
  std::atomic_ref<std::uint32_t> word(std::uint32_t offset) const {
    return std::atomic_ref<std::uint32_t>(words_[offset / 4]);
  }

  std::string memfd_name_;
  int memfd_ = -1;
  std::uint32_t* words_ = nullptr;
};

}  // namespace kiv::emulator
