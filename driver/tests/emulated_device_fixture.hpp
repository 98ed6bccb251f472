// Fixtures for device-access tests: a fresh emulated device per test, and an audit after
// each test that nothing (descriptor, mapped window, attached buffer) was left behind.
#pragma once

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/driver/device.hpp"
#include "kiv/emulator/emulated_device.hpp"

namespace kiv::driver::testing {

inline std::string unique_node_path() {
  static std::atomic<int> counter{0};
  return fmt::format("/tmp/kiv-test-{}-{}", ::getpid(), counter++);
}

class EmulatedDeviceTest : public ::testing::Test {
 protected:
  explicit EmulatedDeviceTest(emulator::Options options = {})
      : emulated_(unique_node_path(), options) {}

  void TearDown() override {
    device_.reset();
    emulator::Audit audit = emulated_.audit();
    // Left to the kernel driver on purpose: a call the test's device never finished.
    EXPECT_EQ(audit.released_buffers.size(), released_at_close_) << audit.describe();
    audit.released_buffers.clear();
    EXPECT_TRUE(audit.clean()) << audit.describe();
  }

  // How many buffers the kernel driver is to release when the device is closed.
  std::size_t released_at_close_ = 0;

  emulator::EmulatedDevice emulated_;
  std::optional<Device> device_;  // released before the audit
};

// Opens the emulated device before each test.
class OpenDeviceTest : public EmulatedDeviceTest {
 protected:
  using EmulatedDeviceTest::EmulatedDeviceTest;

  void SetUp() override {
    auto device = Device::open(emulated_.path());
    ASSERT_TRUE(device.has_value()) << fmt::format("{:?}", device.error());
    device_.emplace(std::move(*device));
  }

  const Device& device() const { return *device_; }
};

// The debug form of an error, or "ok", so that expectations show the whole error on failure.
template <typename T>
std::string outcome(const std::expected<T, DriverError>& result) {
  return result ? std::string("ok") : result.error().debug();
}

inline std::string invalid(std::string_view message) {
  return DriverError::invalid(std::string(message)).debug();
}

inline std::string io(std::string_view operation, int error_number) {
  return DriverError(
             DriverError::Io{operation, std::error_code(error_number, std::system_category())})
      .debug();
}

}  // namespace kiv::driver::testing
