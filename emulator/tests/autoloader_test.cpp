// The autoloader unit: its two starts, the tile count and its busy time.
#include <gtest/gtest.h>

#include "device_unit_fixture.hpp"

namespace kiv::emulator {
namespace {

class EmulatedAutoloaderTest : public DeviceUnitTest {};

TEST_F(EmulatedAutoloaderTest, TakesTheTileCountFromTheSecondStart) {
  install(128);
  EXPECT_EQ(device.autoloader_tile_count(), 128u);
  EXPECT_TRUE(device.violations().empty());
}

TEST_F(EmulatedAutoloaderTest, StartsAreChecked) {
  node.write(kAutoloaderZone, 0x0209C001);
  node.write(kAutoloaderControl, 0x7F3F);
  // Waits out the first start before the second, so the two do not overlap; ASSERT ends the test
  // here if the unit stays busy.
  ASSERT_FALSE(busy(node.wait_for(kAutoloaderControl, [](auto v) { return !busy(v); })));
  install(64, 0x0209C002);
  EXPECT_EQ(device.violations(),
            (std::vector<std::string>{
                "autoloader start 0x7f3f without a preceding upload start",
                "autoloader tile start with zone register 0x209c002, expected 0x209c001"}));
}

// Clearing autoloader_delay makes a device whose autoloader never finishes; it is set through the
// options because the base class takes them at construction.
class NeverFinishingAutoloader : public DeviceUnitTest {
 protected:
  NeverFinishingAutoloader()
      : DeviceUnitTest(options_with([](Options& o) { o.autoloader_delay.reset(); })) {}
};

TEST_F(NeverFinishingAutoloader, StaysBusy) {
  node.write(kAutoloaderZone, 0x02000400);
  node.write(kAutoloaderControl, 0x0010013F);
  // Leaves the device thread time to clear the register wrongly; the start word must still be
  // there afterwards.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(node.read(kAutoloaderControl), 0x0010013Fu);
}

}  // namespace
}  // namespace kiv::emulator
