// What one emulated device is made of: the node the interception table answers for, the
// register window, the kernel driver, the protocol checker's record and the device thread
// with its units. The public EmulatedDevice forwards to these parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "device_thread.hpp"
#include "interception.hpp"
#include "kernel_driver.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "register_window.hpp"
#include "violation_log.hpp"

namespace kiv::emulator {

class EmulatedDevice::State final : public Node {
 public:
  // Registers the node `path`; the device thread sleeps until the node is first opened.
  State(std::string path, Options options);
  // Unregisters the node, then stops the device thread.
  ~State() override;

  // Node: the kernel driver's entry points for the node's descriptors.
  int open_node(int flags) override;
  int request(unsigned long code, std::uint64_t argument) override;
  void descriptor_closed(int fd) override;

  std::size_t open_descriptors() const;
  std::size_t opens() const;

  const std::string path;
  const Options options;
  RegisterWindow window;
  KernelDriver driver;
  ViolationLog violations;
  DeviceThread thread;  // after the parts its units use

 private:
  mutable std::mutex mutex_;  // guards the members below it
  std::set<int> descriptors_;
  std::size_t opens_ = 0;
};

}  // namespace kiv::emulator
