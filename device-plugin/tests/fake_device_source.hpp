// A device source for the tests: devices given by the test, each healthy until the test says
// otherwise, and a listing that fails when the test says so. Safe to change while the plugin's
// monitor looks.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_source.hpp"

namespace kiv::device_plugin {

class FakeDeviceSource final : public DeviceSource {
 public:
  explicit FakeDeviceSource(std::vector<ListedDevice> devices) : devices_(std::move(devices)) {}

  void set_devices(std::vector<ListedDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  void set_unhealthy(const std::string& node, std::string reason) {
    std::lock_guard lock(mutex_);
    unhealthy_[node] = std::move(reason);
  }
  void set_healthy(const std::string& node) {
    std::lock_guard lock(mutex_);
    unhealthy_.erase(node);
  }
  void fail_listing(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    listing_error_ = std::move(error);
  }

  [[nodiscard]] std::expected<std::vector<ListedDevice>, std::string> list() override {
    std::lock_guard lock(mutex_);
    if (listing_error_) return std::unexpected(*listing_error_);
    return devices_;
  }
  DeviceHealth check(const ListedDevice& device) override {
    std::lock_guard lock(mutex_);
    const auto found = unhealthy_.find(device.node);
    if (found == unhealthy_.end()) return {};
    return {false, found->second};
  }

 private:
  std::mutex mutex_;
  std::vector<ListedDevice> devices_;
  std::map<std::string, std::string> unhealthy_;
  std::optional<std::string> listing_error_;
};

// Three devices as a host with PCI addresses and two NUMA nodes lists them.
inline std::vector<ListedDevice> three_devices() {
  return {{0, "/dev/kiv0", "0000:17:00.0", 0},
          {1, "/dev/kiv1", "0000:65:00.0", 1},
          {2, "/dev/kiv2", "0000:b3:00.0", 1}};
}

}  // namespace kiv::device_plugin
