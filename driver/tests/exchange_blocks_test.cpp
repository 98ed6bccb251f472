/*
 * Checks the register values that park and restore sixteen exchange windows, first as plain
 * functions of an instance or request id, then through ExchangeBufferGuard on an emulated device.
 * A guard parks all the windows on creation and brings them back in two steps: windows 0 to 7,
 * then 8 to 15 together with the CCSR. Its release repeats the whole restore. The tests read the
 * emulator's registers directly, so they see what reached the device.
 */
#include "exchange_blocks.hpp"

#include <gtest/gtest.h>

#include "emulated_device_fixture.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

using testing::OpenDeviceTest;
using testing::outcome;

// The windows lie in two banks with a stride of 0x400, so instance 7 is at 0x5404 + 7 * 0x400 =
// 0x7004. Instance 8 does not follow on at 0x7404 but starts the second bank at 0x1B804.
TEST(ExchangeBlocks, WindowAddresses) {
  const struct {
    std::uint32_t instance;
    std::uint32_t address;
  } cases[] = {{0, 0x5404}, {1, 0x5804}, {7, 0x7004}, {8, 0x1B804}, {9, 0x1BC04}, {15, 0x1D404}};
  for (const auto& c : cases) EXPECT_EQ(xb::address(c.instance), c.address) << c.instance;
}

// The low six bits of the id are repeated in four adjacent fields at bits 3, 9, 15 and 21, next to
// a set bit 1. Id 1 gives 0x2 + 0x8 + 0x200 + 0x8000 + 0x200000 = 0x20820A.
TEST(ExchangeBlocks, ControlValues) {
  const struct {
    std::uint32_t request_id;
    std::uint32_t control;
  } cases[] = {
      {0, 0x2},           {1, 0x0020820A},  // bits 1, 3, 9, 15, 21
      {0x2A, 0x05555552},                   // 101010 in each field
      {63, 0x07FFFFFA},                     // bits 1 and 3 to 26
      {64, 0x2},                            // only the low six bits count
      {65, 0x0020820A},   {0xFFFFFFFF, 0x07FFFFFA},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xb::control(c.request_id), c.control) << fmt::format("0x{:x}", c.request_id);
  }
}

class GuardTest : public OpenDeviceTest {
 protected:
  void SetUp() override {
    OpenDeviceTest::SetUp();
    emulated_.write_register(registers::kCcsr, kCcsrBefore);
    // Whatever the windows held before, restoring writes their operational values.
    for (std::uint32_t instance = 0; instance < 16; ++instance) {
      emulated_.write_register(xb::address(instance), 0xDEAD0000 + instance);
    }
  }

  std::uint32_t window(std::uint32_t instance) const {
    return emulated_.read_register(xb::address(instance));
  }
  std::uint32_t ccsr() const { return emulated_.read_register(registers::kCcsr); }

  static constexpr std::uint32_t kCcsrBefore = 0xFFFF0F0F;
  // Request id 63, all ones in each of the four fields.
  static constexpr std::uint32_t kParked = 0x07FFFFFA;
  static constexpr std::uint32_t kPrimary = 0x2;         // request id 0, windows 0 to 7
  static constexpr std::uint32_t kSecondary = 0x20820A;  // request id 1, windows 8 to 15
};

TEST_F(GuardTest, ThreeRegisterStates) {
  {
    auto guard = ExchangeBufferGuard::create(device());
    ASSERT_TRUE(guard.has_value()) << guard.error().debug();
    for (std::uint32_t instance = 0; instance < 16; ++instance) {
      EXPECT_EQ(window(instance), kParked) << instance;
    }
    // Parking clears just these bits; the rest of the old value must come through.
    EXPECT_EQ(ccsr(), kCcsrBefore & ~registers::kCcsrParkedBits);

    ASSERT_EQ(outcome(guard->restore_primary()), "ok");
    for (std::uint32_t instance = 0; instance < 8; ++instance) {
      EXPECT_EQ(window(instance), kPrimary) << instance;
    }
    for (std::uint32_t instance = 8; instance < 16; ++instance) {
      EXPECT_EQ(window(instance), kParked) << instance;
    }
    // The first step leaves the CCSR parked, because windows 8 to 15 still are.
    EXPECT_EQ(ccsr(), kCcsrBefore & ~registers::kCcsrParkedBits);

    ASSERT_EQ(outcome(guard->restore_all()), "ok");
    for (std::uint32_t instance = 0; instance < 16; ++instance) {
      EXPECT_EQ(window(instance), instance < 8 ? kPrimary : kSecondary) << instance;
    }
    EXPECT_EQ(ccsr(), kCcsrBefore);

    // Release repeats the restore, whatever happened in between.
    emulated_.write_register(registers::kCcsr, 0);
    emulated_.write_register(xb::address(3), 0);
  }
  EXPECT_EQ(ccsr(), kCcsrBefore);
  EXPECT_EQ(window(3), kPrimary);
}

TEST_F(GuardTest, ReleaseAloneRestoresEverything) {
  {
    auto guard = ExchangeBufferGuard::create(device());
    ASSERT_TRUE(guard.has_value()) << guard.error().debug();
  }
  for (std::uint32_t instance = 0; instance < 16; ++instance) {
    EXPECT_EQ(window(instance), instance < 8 ? kPrimary : kSecondary) << instance;
  }
  EXPECT_EQ(ccsr(), kCcsrBefore);
}

TEST_F(GuardTest, MovedFromGuardRestoresNothing) {
  auto guard = ExchangeBufferGuard::create(device());
  ASSERT_TRUE(guard.has_value());
  // The expected still holds a guard after the move, so two guard objects exist and only the new
  // one may write registers when destroyed.
  std::optional<ExchangeBufferGuard> moved(std::move(*guard));
  guard = std::unexpected(DriverError::invalid("released"));  // destroys the moved-from guard
  EXPECT_EQ(window(0), kParked);
  EXPECT_EQ(ccsr(), kCcsrBefore & ~registers::kCcsrParkedBits);
  moved.reset();
  EXPECT_EQ(window(0), kPrimary);
  EXPECT_EQ(ccsr(), kCcsrBefore);
}

}  // namespace
}  // namespace kiv::driver
