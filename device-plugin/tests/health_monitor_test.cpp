// The monitor's snapshots: the first listing, a device's health lost and regained, devices found
// and gone, a listing that fails, each a new generation that wakes a waiter, with its log events.
#include "health_monitor.hpp"

#include <gtest/gtest.h>

#include "fake_device_source.hpp"
#include "kiv/log/capturing_sink.hpp"

namespace kiv::device_plugin {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kInterval{20};
constexpr milliseconds kPatience{5000};

// The next snapshot after `seen` that `wanted` accepts, or nothing after kPatience.
template <typename Wanted>
std::optional<DeviceSnapshot> next_snapshot(const HealthMonitor& monitor, std::uint64_t seen,
                                            Wanted wanted) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    auto snapshot = monitor.wait_for_change(seen, {}, kPatience);
    if (!snapshot) return std::nullopt;
    if (wanted(*snapshot)) return snapshot;
    seen = snapshot->generation;
  }
  return std::nullopt;
}

bool healthy(const DeviceSnapshot& snapshot, std::size_t device) {
  return snapshot.devices.at(device).health.healthy;
}

TEST(HealthMonitor, FirstSnapshotListsEveryDeviceWithItsIdentityAndHealth) {
  log::CapturingSink sink(log::Level::info);
  std::vector<ListedDevice> devices = three_devices();
  devices.push_back({3, "/dev/kiv3", std::nullopt, std::nullopt});
  FakeDeviceSource source(devices);
  source.set_unhealthy("/dev/kiv3", "/dev/kiv3: No such device");
  const auto monitor = HealthMonitor::start(source, kInterval);
  ASSERT_TRUE(monitor.has_value()) << monitor.error();
  const DeviceSnapshot first = (*monitor)->current();
  EXPECT_EQ(first.generation, 1u);
  ASSERT_EQ(first.devices.size(), 4u);
  EXPECT_EQ(first.devices[0].id, "0000:17:00.0");
  EXPECT_EQ(first.devices[3].id, "kiv3");
  EXPECT_EQ(first.devices[3].device, devices[3]);
  EXPECT_TRUE(healthy(first, 0) && healthy(first, 1) && healthy(first, 2));
  EXPECT_EQ(first.devices[3].health, (DeviceHealth{false, "/dev/kiv3: No such device"}));
  EXPECT_EQ(sink.find("device found").size(), 4u);
  const auto unhealthy = sink.find("device unhealthy");
  ASSERT_EQ(unhealthy.size(), 1u);
  EXPECT_EQ(unhealthy[0].field("id"), "kiv3");
}

TEST(HealthMonitor, HealthLostAndRegainedMakesNewSnapshots) {
  log::CapturingSink sink(log::Level::info);
  FakeDeviceSource source(three_devices());
  const auto monitor = HealthMonitor::start(source, kInterval).value();
  const std::uint64_t first = monitor->current().generation;

  source.set_unhealthy("/dev/kiv1", "register window unreadable");
  const auto lost = next_snapshot(*monitor, first, [](const auto& s) { return !healthy(s, 1); });
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->devices[1].health.reason, "register window unreadable");
  EXPECT_TRUE(healthy(*lost, 0) && healthy(*lost, 2));

  source.set_healthy("/dev/kiv1");
  const auto regained =
      next_snapshot(*monitor, lost->generation, [](const auto& s) { return healthy(s, 1); });
  ASSERT_TRUE(regained.has_value());
  EXPECT_GT(regained->generation, lost->generation);

  const auto unhealthy = sink.find("device unhealthy");
  ASSERT_EQ(unhealthy.size(), 1u);
  EXPECT_EQ(unhealthy[0].level, log::Level::warn);
  EXPECT_EQ(unhealthy[0].field("id"), "0000:65:00.0");
  EXPECT_EQ(unhealthy[0].field("reason"), "register window unreadable");
  EXPECT_EQ(sink.find("device healthy again").size(), 1u);
  EXPECT_EQ(sink.find("device found").size(), 3u);
}

TEST(HealthMonitor, NothingChangedMakesNoSnapshot) {
  FakeDeviceSource source(three_devices());
  const auto monitor = HealthMonitor::start(source, kInterval).value();
  EXPECT_FALSE(monitor->wait_for_change(1, {}, kInterval * 10).has_value());
  EXPECT_EQ(monitor->current().generation, 1u);
}

TEST(HealthMonitor, DevicesFoundAndGone) {
  log::CapturingSink sink(log::Level::info);
  FakeDeviceSource source(three_devices());
  const auto monitor = HealthMonitor::start(source, kInterval).value();
  source.set_devices({three_devices()[2]});
  const auto fewer =
      next_snapshot(*monitor, 1, [](const auto& s) { return s.devices.size() == 1; });
  ASSERT_TRUE(fewer.has_value());
  EXPECT_EQ(fewer->devices[0].id, "0000:b3:00.0");
  EXPECT_EQ(sink.find("device gone").size(), 2u);
}

TEST(HealthMonitor, ListingThatFailsKeepsTheDevicesUnhealthyAndSaysSoOnce) {
  log::CapturingSink sink(log::Level::warn);
  FakeDeviceSource source(three_devices());
  const auto monitor = HealthMonitor::start(source, kInterval).value();
  source.fail_listing("/dev: Permission denied");
  const auto failed = next_snapshot(*monitor, 1, [](const auto& s) { return !healthy(s, 0); });
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->devices.size(), 3u);
  for (const DeviceState& device : failed->devices) {
    EXPECT_EQ(device.health.reason, "cannot list devices: /dev: Permission denied");
  }
  // Several intervals of the same failure are reported once.
  EXPECT_FALSE(monitor->wait_for_change(failed->generation, {}, kInterval * 5).has_value());
  EXPECT_EQ(sink.find("cannot list devices").size(), 1u);

  source.fail_listing(std::nullopt);
  EXPECT_TRUE(next_snapshot(*monitor, failed->generation, [](const auto& s) {
                return healthy(s, 0) && healthy(s, 1) && healthy(s, 2);
              }).has_value());
}

TEST(HealthMonitor, StartFailsWhenTheFirstListingFails) {
  FakeDeviceSource source({});
  source.fail_listing("KIV_VISIBLE_DEVICES names \"7\", which is no device");
  const auto monitor = HealthMonitor::start(source, kInterval);
  ASSERT_FALSE(monitor.has_value());
  EXPECT_EQ(monitor.error(),
            "cannot list devices: KIV_VISIBLE_DEVICES names \"7\", which is no device");
}

TEST(HealthMonitor, StopEndsAWaitAtOnce) {
  FakeDeviceSource source(three_devices());
  const auto monitor = HealthMonitor::start(source, kInterval).value();
  std::stop_source stop;
  stop.request_stop();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(monitor->wait_for_change(1, stop.get_token(), kPatience).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
}

}  // namespace
}  // namespace kiv::device_plugin
