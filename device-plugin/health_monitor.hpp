// The plugin's devices and their health, listed and checked again every interval on a thread of
// its own. Every change (a device's health either way, a device found or gone) makes a new
// snapshot with a higher generation, which wakes whoever waits for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "device_source.hpp"

namespace kiv::device_plugin {

struct DeviceState {
  std::string id;  // device_id(device)
  ListedDevice device;
  DeviceHealth health;

  bool operator==(const DeviceState&) const = default;
};

struct DeviceSnapshot {
  std::uint64_t generation = 0;  // 1 for the first listing, one more for every change
  std::vector<DeviceState> devices;
};

class HealthMonitor {
 public:
  // Lists and checks the devices once, failing when they cannot be listed, then again every
  // `interval`.
  [[nodiscard]] static std::expected<std::unique_ptr<HealthMonitor>, std::string> start(
      DeviceSource& source, std::chrono::milliseconds interval);
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  DeviceSnapshot current() const;
  // The snapshot once its generation is no longer `seen`; nothing when `stop` is requested or
  // `timeout` passes first.
  std::optional<DeviceSnapshot> wait_for_change(std::uint64_t seen, std::stop_token stop,
                                                std::chrono::milliseconds timeout) const;

 private:
  HealthMonitor(DeviceSource& source, std::chrono::milliseconds interval);
  // The devices listed and checked now, or why they cannot be listed.
  [[nodiscard]] std::expected<std::vector<DeviceState>, std::string> look();
  // Looks again and publishes what changed. Devices that can no longer be listed stay, unhealthy.
  void refresh();
  void publish(std::vector<DeviceState> devices);
  void run(std::stop_token stop);

  DeviceSource& source_;
  const std::chrono::milliseconds interval_;
  // The last listing failure reported, so that a failure that lasts is reported once.
  std::string listing_error_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  DeviceSnapshot snapshot_;
  std::jthread thread_;  // declared last: stopped and joined before the rest goes
};

}  // namespace kiv::device_plugin
