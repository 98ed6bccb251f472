// What one emulated device is made of: the node the interception table answers for, the
// register window, the kernel driver, the protocol checker's record and the device thread
// with its units. The public EmulatedDevice forwards to these parts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "device_thread.hpp"
#include "interception.hpp"
#include "kernel_driver.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "register_window.hpp"
#include "violation_log.hpp"

namespace kiv::emulator {

// Hidden (declared so in emulated_device.hpp): not part of the exported interface.
class EmulatedDevice::State final : public Node {
 public:
  // Registers the node `path`; the device thread sleeps until the node is first opened.
  State(std::string path, Options options);
  // Unregisters the node, then stops the device thread.
  ~State() override;

  // Node: the node's system calls go to the kernel driver.
  int open_node(int flags) override;
  int request(int fd, unsigned long code, std::uint64_t argument) override;
  int map_window() override;
  void descriptor_duplicated(int fd, int duplicate) override;
  void descriptor_closed(int fd) override;
  int lock(int fd, int operation) override;

  void observe_holding(std::function<void(bool)> observer);

  const std::string path;
  const Options options;
  RegisterWindow window;
  KernelDriver driver{window, path};
  ViolationLog violations;
  DeviceThread thread;  // after the parts its units use

 private:
  // Tells the observer when a call made the process start or stop holding the node.
  void report_holding(bool held_before);

  std::mutex observer_mutex_;
  std::function<void(bool)> observer_;
};

}  // namespace kiv::emulator
