// The look at a device's registers beside its holder, and what in them says a device nobody holds
// was left stuck.
#include "kiv/driver/device_status.hpp"

#include <gtest/gtest.h>

#include "emulated_device_fixture.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

using testing::OpenDeviceTest;

TEST_F(OpenDeviceTest, StatusIsReadBesideTheHolderAndShowsParkedWindows) {
  // The holder parks two windows, as a load does while it runs.
  const std::uint32_t parked = xb::control(xb::kParkedRequestId);
  ASSERT_TRUE(device().write_config(xb::address(0), parked).has_value());
  ASSERT_TRUE(device().write_config(xb::address(9), parked).has_value());
  const auto status = read_device_status(emulated_.path());
  ASSERT_TRUE(status.has_value()) << status.error().debug();
  ASSERT_EQ(status->window_controls.size(), xb::kInstances);
  EXPECT_EQ(status->window_controls[9], parked);
  EXPECT_FALSE(autoloader_busy(*status));
  EXPECT_EQ(stuck_state(*status, true), std::nullopt);
  EXPECT_EQ(stuck_state(*status, false), "exchange-block windows 0, 9 parked");
  // Put back as a load does.
  ASSERT_TRUE(device().write_config(xb::address(0), xb::control(0)).has_value());
  ASSERT_TRUE(device().write_config(xb::address(9), xb::control(1)).has_value());
}

TEST(StuckState, NamesWhatAnIdleDeviceDoesNotShow) {
  const std::uint32_t parked = xb::control(xb::kParkedRequestId);
  const struct {
    DeviceStatus status;
    std::optional<std::string> stuck;
  } cases[] = {
      {{.window_controls = {xb::control(0), xb::control(1)}}, std::nullopt},
      {{.autoloader_control = registers::kAutoloaderBusy, .window_controls = {}},
       "autoloader busy"},
      {{.autoloader_control = registers::kAutoloaderBusy, .window_controls = {0, parked}},
       "autoloader busy; exchange-block window 1 parked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stuck_state(c.status, false), c.stuck);
    EXPECT_EQ(stuck_state(c.status, true), std::nullopt);
  }
}

}  // namespace
}  // namespace kiv::driver
