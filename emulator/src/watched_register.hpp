// A register the device thread watches for host writes, the way hardware latches a write:
// each poll reports a value the host changed it to, and the device's own answer (clearing a
// mark) is not mistaken for one.
#pragma once

#include <cstdint>
#include <optional>

#include "register_window.hpp"

namespace kiv::emulator {

class WatchedRegister {
 public:
  // Watches the bits of `mask` in register `offset`.
  WatchedRegister(RegisterWindow& window, std::uint32_t offset, std::uint32_t mask)
      : window_(window), offset_(offset), mask_(mask) {}

  // The register's watched bits when they differ from the last look or answer.
  std::optional<std::uint32_t> changed() {
    const std::uint32_t value = window_.load(offset_) & mask_;
    if (value == last_) return std::nullopt;
    last_ = value;
    return value;
  }

  // The device writes `value`. A host write of the previous value after this is a change.
  void answer(std::uint32_t value) {
    window_.store(offset_, value);
    last_ = value & mask_;
  }

 private:
  RegisterWindow& window_;
  const std::uint32_t offset_;
  const std::uint32_t mask_;
  std::uint32_t last_ = 0;
};

}  // namespace kiv::emulator
