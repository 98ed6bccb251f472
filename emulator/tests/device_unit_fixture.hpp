// A fixture for the device units: an emulated device with its node open and mapped, and the
// host's side of bootloader installation and streaming written with plain register writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_registers.hpp"
#include "driver_requests.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "node_fixture.hpp"
#include "transport_builder.hpp"

namespace kiv::emulator {

using namespace std::chrono_literals;
using testing::physical_tiles;
using testing::tile_image;
using testing::write_batch;

constexpr std::size_t kFrames = 17;
constexpr std::size_t kTransportBytes = 0x1000 + 64 * kFrames * 1024 + 0x1000;

template <typename Change>
inline Options options_with(Change change) {
  Options options;
  change(options);
  return options;
}

inline bool busy(std::uint32_t control) {
  return (control & kAutoloaderBusy) != 0;
}

// Waits (bounded) until `condition` holds.
template <typename Condition>
inline bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

class DeviceUnitTest : public ::testing::Test {
 protected:
  explicit DeviceUnitTest(Options options = {}) : device(unique_node_path(), options) {}

  // The two autoloader starts of the bootloader installation, for a 1 KiB bootloader.
  void install(std::uint32_t tiles, std::uint32_t second_zone = 0x0209C001) {
    node.write(kAutoloaderControl, 0);
    node.write(kAutoloaderZone, 0x02000400);
    node.write(kAutoloaderControl, 0x0010013F);
    ASSERT_FALSE(busy(node.wait_for(kAutoloaderControl, [](auto v) { return !busy(v); })));
    node.write(kAutoloaderZone, second_zone);
    node.write(kAutoloaderControl, (tiles - 1) << 9 | 0x13F);
    ASSERT_FALSE(busy(node.wait_for(kAutoloaderControl, [](auto v) { return !busy(v); })));
  }

  // The registers as the loader leaves them while it streams, and the transport attached.
  void prepare_streaming() {
    node.write(kStreamingConfig, 0x800);
    for (std::uint32_t i = 0; i < 16; ++i) {
      node.write(exchange_window_address(i), exchange_window_control(i < 8 ? 0 : 63));
    }
    node.write(kCcsr, 0x1);
    AttachBufferRecord record{0, static_cast<std::uint32_t>(transport.size()),
                              reinterpret_cast<std::uint64_t>(transport.data())};
    ASSERT_EQ(node.request(kAttachBuffer, &record), 0);
  }

  // Writes `mark` and reports whether the device cleared it.
  bool hand_over(std::uint32_t mark) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    node.write(kMarkRegister, mark);
    return node.wait_for(kMarkRegister, [](auto v) { return v == 0; }) == 0;
  }

  // A short look: the device did not clear the mark within a few polls.
  bool still_holds(std::uint32_t mark) {
    std::this_thread::sleep_for(5ms);
    return node.read(kMarkRegister) == mark;
  }

  void send_sentinel() { std::fill(transport.begin(), transport.end(), 0xFF); }

  EmulatedDevice device;
  OpenNode node{device.path()};
  std::vector<std::uint8_t> transport = std::vector<std::uint8_t>(kTransportBytes);
};

}  // namespace kiv::emulator
