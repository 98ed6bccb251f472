// The device's own thread: it looks at the register window every poll interval, the way the
// hardware reacts to host writes, and hands what changed to the unit whose register it is.
// It only dispatches; what the device does about a write lives in the unit's own files:
//   autoloader.cpp            0x2068 and 0x206C, the hardware autoloader
//   secondary_bootloader.cpp  0x302C from installation to the final mark
//   device_program.cpp        0x302C after the final mark, and 0x3030: the host calls
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "autoloader.hpp"
#include "device_program.hpp"
#include "kernel_driver.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "register_window.hpp"
#include "secondary_bootloader.hpp"
#include "violation_log.hpp"
#include "watched_register.hpp"

namespace kiv::emulator {

class DeviceThread {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread, asleep until `activate`. The driver tells the device program of every
  // attachment and detachment.
  DeviceThread(RegisterWindow& window, KernelDriver& driver, ViolationLog& violations,
               const Options& options);
  // Stops the thread before the units it drives go.
  ~DeviceThread();
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  // Wakes the thread; an idle device (its node never used) costs nothing.
  void activate();
  // Writes `value` to register `offset` at `due`, from the device side.
  void write_at(Clock::time_point due, std::uint32_t offset, std::uint32_t value);

  std::vector<std::uint32_t> observed_marks() const;
  const Autoloader& autoloader() const { return autoloader_; }
  const SecondaryBootloader& bootloader() const { return bootloader_; }
  const DeviceProgram& program() const { return program_; }

 private:
  struct ScriptedWrite {
    Clock::time_point due;
    std::uint32_t offset;
    std::uint32_t value;
  };

  void run(std::stop_token stop);
  // One poll: scripted writes, then each register's changes to its unit. Whether anything
  // happened or is under way (a write, a mark, an autoloader start).
  bool step(Clock::time_point now);
  // Whether scripted writes remain.
  bool apply_scripted_writes(Clock::time_point now);

  RegisterWindow& window_;
  WatchedRegister marks_;
  Autoloader autoloader_;
  SecondaryBootloader bootloader_;
  DeviceProgram program_;
  const bool spin_;  // Options::spin

  mutable std::mutex mutex_;  // guards the members below it
  std::condition_variable_any wake_;
  bool active_ = false;
  std::vector<ScriptedWrite> scripted_;  // in order of due time
  std::vector<std::uint32_t> observed_marks_;

  std::jthread thread_;  // last: stops before the members above go
};

}  // namespace kiv::emulator
