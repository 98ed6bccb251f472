#include "health_monitor.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "kiv/log/log.hpp"
#include "plugin_log.hpp"

namespace kiv::device_plugin {
namespace {

const DeviceState* find_device(const std::vector<DeviceState>& devices, const std::string& id) {
  for (const DeviceState& device : devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

// Logs how `now` differs from `before`: devices found and gone, health lost and regained.
void log_changes(const std::vector<DeviceState>& before, const std::vector<DeviceState>& now) {
  for (const DeviceState& device : now) {
    const DeviceState* earlier = find_device(before, device.id);
    if (earlier == nullptr) {
      log::info(kLogTarget, "device found", log::field("id", device.id),
                log::field("node", device.device.node));
    }
    if (!device.health.healthy && (earlier == nullptr || earlier->health != device.health)) {
      log::warn(kLogTarget, "device unhealthy", log::field("id", device.id),
                log::field("node", device.device.node), log::field("reason", device.health.reason));
    } else if (earlier != nullptr && device.health.healthy && !earlier->health.healthy) {
      log::info(kLogTarget, "device healthy again", log::field("id", device.id),
                log::field("node", device.device.node));
    }
  }
  for (const DeviceState& device : before) {
    if (find_device(now, device.id) == nullptr) {
      log::info(kLogTarget, "device gone", log::field("id", device.id),
                log::field("node", device.device.node));
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<HealthMonitor>, std::string> HealthMonitor::start(
    DeviceSource& source, std::chrono::milliseconds interval) {
  std::unique_ptr<HealthMonitor> monitor(new HealthMonitor(source, interval));
  auto devices = monitor->look();
  if (!devices) return std::unexpected(fmt::format("cannot list devices: {}", devices.error()));
  monitor->publish(std::move(*devices));
  monitor->thread_ = std::jthread([raw = monitor.get()](std::stop_token stop) { raw->run(stop); });
  return monitor;
}

HealthMonitor::HealthMonitor(DeviceSource& source, std::chrono::milliseconds interval)
    : source_(source), interval_(interval) {}

HealthMonitor::~HealthMonitor() = default;

DeviceSnapshot HealthMonitor::current() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::optional<DeviceSnapshot> HealthMonitor::wait_for_change(
    std::uint64_t seen, std::stop_token stop, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, stop, timeout, [&] { return snapshot_.generation != seen; })) {
    return std::nullopt;
  }
  return snapshot_;
}

std::expected<std::vector<DeviceState>, std::string> HealthMonitor::look() {
  std::vector<ListedDevice> listed = KIV_TRY(source_.list());
  std::vector<DeviceState> devices;
  devices.reserve(listed.size());
  for (ListedDevice& device : listed) {
    DeviceHealth health = source_.check(device);
    std::string id = device_id(device);
    devices.push_back({std::move(id), std::move(device), std::move(health)});
  }
  return devices;
}

void HealthMonitor::refresh() {
  auto devices = look();
  if (devices) {
    listing_error_.clear();
    publish(std::move(*devices));
    return;
  }
  if (devices.error() != listing_error_) {
    log::warn(kLogTarget, "cannot list devices", log::field("error", devices.error()));
    listing_error_ = devices.error();
  }
  std::vector<DeviceState> kept = current().devices;
  for (DeviceState& device : kept) {
    device.health = {false, fmt::format("cannot list devices: {}", devices.error())};
  }
  publish(std::move(kept));
}

void HealthMonitor::publish(std::vector<DeviceState> devices) {
  {
    std::lock_guard lock(mutex_);
    if (snapshot_.generation != 0 && devices == snapshot_.devices) return;
    // Logged before anyone can see the new snapshot, so that its events come first.
    log_changes(snapshot_.devices, devices);
    snapshot_.devices = std::move(devices);
    ++snapshot_.generation;
  }
  changed_.notify_all();
}

void HealthMonitor::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      // Sleeps the interval out, or until a stop.
      changed_.wait_for(lock, stop, interval_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    refresh();
  }
}

}  // namespace kiv::device_plugin
