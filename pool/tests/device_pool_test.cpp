// The device pool over emulated devices in this process: answers, the spread of calls, a
// device that fails and leaves the pool, retries, stop and close, and what the devices saw.
#include "kiv/pool/device_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kernel_requests.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "kiv/testing/configuration_image.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/emulated_application.hpp"
#include "kiv/testing/package_builder.hpp"

namespace kiv::pool {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kKey = 7;
constexpr std::size_t kCallBytes = 256;

// Pages 0 and 1; "graph" XORs 256 input bytes of page 1 into 256 output bytes further on.
package::Application graph_application() {
  emulator::TileProgram program;
  program.pages = {{1, 8192}, {0, 4096}};
  program.command_page = 0;
  program.command_offset = 8;
  emulator::ProgramCall graph;
  graph.command = 5;
  graph.phases = 2;
  graph.key = kKey;
  graph.inputs = {{1, 0, 0, kCallBytes}};
  graph.outputs = {{1, 4096, 0, kCallBytes}};
  program.calls = {graph};
  const std::vector<std::string> names = {"graph"};
  return testing::emulated_application(program, names);
}

std::vector<std::vector<std::uint8_t>> inputs(std::size_t count) {
  std::vector<std::vector<std::uint8_t>> made;
  for (std::size_t k = 0; k < count; ++k) {
    made.push_back(testing::pattern_bytes(static_cast<std::uint32_t>(k), kCallBytes));
  }
  return made;
}

std::vector<std::span<const std::uint8_t>> spans(
    const std::vector<std::vector<std::uint8_t>>& all) {
  return {all.begin(), all.end()};
}

std::vector<std::uint8_t> expected(std::span<const std::uint8_t> input) {
  return testing::xor_position_output(input, kCallBytes, kKey);
}

// Options for devices that each take `delay` to answer every phase.
std::function<emulator::Options(std::size_t)> answering_after(std::chrono::milliseconds delay) {
  return [delay](std::size_t) {
    emulator::Options options;
    options.answer_delay = delay;
    return options;
  };
}

template <typename T>
std::string debug(const std::expected<T, PoolError>& result) {
  return result ? std::string("ok") : fmt::format("{:?}", result.error());
}

// `count` emulated devices, the options of device k from `options(k)`; every device's audit
// is clean once the test has let the pool go.
class DevicePoolTest : public ::testing::Test {
 protected:
  void make_devices(std::size_t count,
                    const std::function<emulator::Options(std::size_t)>& options = {}) {
    static std::atomic<int> counter{0};
    for (std::size_t k = 0; k < count; ++k) {
      const std::string path = fmt::format("/tmp/kiv-pool-test-{}-{}", ::getpid(), counter++);
      emulated_.push_back(std::make_unique<emulator::EmulatedDevice>(
          path, options ? options(k) : emulator::Options{}));
      paths_.push_back(path);
    }
  }

  DevicePool open_and_load(std::size_t count,
                           const std::function<emulator::Options(std::size_t)>& options = {}) {
    make_devices(count, options);
    auto pool = DevicePool::open(paths_, configuration_);
    EXPECT_EQ(debug(pool), "ok");
    EXPECT_EQ(debug(pool->load(application_, bootloader_)), "ok");
    return std::move(*pool);
  }

  void TearDown() override {
    for (const auto& emulated : emulated_) {
      emulator::Audit audit = emulated->audit();
      // A call a stop cut short leaves the device program part-way through it.
      if (calls_cut_short_) audit.violations.clear();
      EXPECT_TRUE(audit.clean()) << emulated->path() << ": " << audit.describe();
    }
  }

  std::vector<std::unique_ptr<emulator::EmulatedDevice>> emulated_;
  std::vector<std::string> paths_;
  bool calls_cut_short_ = false;
  const std::vector<std::uint8_t> configuration_ = testing::ConfigurationImageBuilder().build();
  const std::vector<std::uint8_t> bootloader_ =
      testing::bootloader_elf(std::vector<std::uint8_t>(100, 0x42));
  const package::Application application_ = graph_application();
};

// Each device takes a few milliseconds a call, so that a thread the machine runs late still
// takes its share before the others could take it.
TEST_F(DevicePoolTest, AnswersAsOneDeviceDoesWithEveryDeviceWorking) {
  DevicePool pool = open_and_load(3, answering_after(5ms));
  const auto all = inputs(24);
  const auto answers = pool.map("graph", spans(all));
  ASSERT_EQ(debug(answers), "ok");
  ASSERT_EQ(answers->size(), all.size());
  std::set<std::size_t> answered_by;
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ((*answers)[k].output, expected(all[k])) << "input " << k;
    answered_by.insert((*answers)[k].device);
  }
  EXPECT_EQ(answered_by, (std::set<std::size_t>{0, 1, 2}));

  // One at a time, the devices take turns; into the caller's memory as well.
  std::vector<std::uint8_t> output(kCallBytes);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto answer = pool.submit_into("graph", all[k], output).get();
    ASSERT_EQ(debug(answer), "ok");
    EXPECT_EQ(output, expected(all[k]));
    EXPECT_TRUE(answer->output.empty());
  }
  std::vector<std::vector<std::uint8_t>> outputs(all.size(), std::vector<std::uint8_t>(kCallBytes));
  const std::vector<std::span<std::uint8_t>> output_spans(outputs.begin(), outputs.end());
  const auto devices = pool.map_into("graph", spans(all), output_spans);
  ASSERT_EQ(debug(devices), "ok");
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(outputs[k], expected(all[k]));

  const PoolFigures figures = pool.figures();
  EXPECT_EQ(figures.calls, 2 * all.size() + 3);
  EXPECT_EQ(figures.failures, 0u);
  EXPECT_GT(figures.calls_per_second(), 0.0);
  for (const DeviceFigures& device : figures.devices) {
    EXPECT_GE(device.calls, 9u) << device.device;
    EXPECT_GT(device.busy, 0ns) << device.device;
    EXPECT_TRUE(device.in_pool);
  }
}

TEST_F(DevicePoolTest, RefusesWhatItCannotWorkWith) {
  make_devices(2);
  EXPECT_EQ(debug(DevicePool::open({}, configuration_)), "Invalid(\"no devices to open\")");
  const std::vector<std::string> twice = {paths_[0], paths_[1], paths_[0]};
  EXPECT_EQ(debug(DevicePool::open(twice, configuration_)),
            fmt::format("Invalid(\"{} is listed more than once\")", paths_[0]));
  // A node that is not there fails the open, and the device opened beside it is released.
  const std::vector<std::string> missing = {paths_[0], "/nonexistent/kiv7"};
  EXPECT_EQ(debug(DevicePool::open(missing, configuration_)),
            "Device { device: \"/nonexistent/kiv7\", source: Driver(Io { operation: \"open KIV "
            "device\", source: Os { code: 2, message: \"No such file or directory\" } }) }");

  auto pool = DevicePool::open(paths_, configuration_);
  ASSERT_EQ(debug(pool), "ok");
  EXPECT_EQ(debug(pool->submit("graph", inputs(1)[0]).get()),
            "Unavailable(\"no application is loaded\")");
  ASSERT_EQ(debug(pool->load(application_, bootloader_)), "ok");
  // A caller's mistake fails the call and leaves the device in the pool.
  const auto wrong = pool->submit("graph", std::vector<std::uint8_t>(3)).get();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), driver::ErrorKind::invalid_input);
  EXPECT_TRUE(wrong.error().device().has_value());
  std::vector<std::vector<std::uint8_t>> outputs(1);
  const std::vector<std::span<std::uint8_t>> output_spans(outputs.begin(), outputs.end());
  EXPECT_EQ(debug(pool->map_into("graph", spans(inputs(2)), output_spans)),
            "Invalid(\"graph: 2 inputs but 1 outputs\")");
  EXPECT_EQ(pool->devices_in_pool(), 2u);
}

// Device 1 refuses to attach a page of the session: the load fails naming it, it leaves the
// pool, and the other devices take the calls.
TEST_F(DevicePoolTest, ADeviceThatFailsToLoadLeavesThePool) {
  make_devices(3);
  auto pool = DevicePool::open(paths_, configuration_);
  ASSERT_EQ(debug(pool), "ok");
  emulated_[1]->fail_request(driver::requests::kAttachHostBuffer, EIO);
  EXPECT_EQ(
      debug(pool->load(application_, bootloader_)),
      fmt::format("Device {{ device: \"{}\", source: Driver(Io {{ operation: \"attach host "
                  "buffer\", source: Os {{ code: 5, message: \"Input/output error\" }} }}) }}",
                  paths_[1]));
  EXPECT_EQ(pool->devices_in_pool(), 2u);
  const auto all = inputs(8);
  const auto answers = pool.value().map("graph", spans(all));
  ASSERT_EQ(debug(answers), "ok");
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ((*answers)[k].output, expected(all[k]));
    EXPECT_NE((*answers)[k].device, 1u);
  }
  EXPECT_FALSE(pool->figures().devices[1].in_pool);
}

// Device 1 never ends the first phase of its second call. That call fails with the device's
// timeout, naming it, and the device leaves the pool; every other call is answered, the calls
// queued on it by the others. Asked to, the pool makes the failed call again elsewhere.
// The others answer slowly, so that they cannot take device 1's second call before it does,
// however late its thread runs.
TEST_F(DevicePoolTest, ADeviceThatStopsAnsweringLeavesThePoolAndTheOthersGoOn) {
  for (const Retry retry : {Retry::no, Retry::on_another_device}) {
    SCOPED_TRACE(retry == Retry::no ? "no retry" : "retry");
    emulated_.clear();
    paths_.clear();
    DevicePool pool = open_and_load(3, [](std::size_t k) {
      emulator::Options options;
      if (k == 1) {
        options.stall_at_phase = emulator::PhaseStall{1, 0};
      } else {
        options.answer_delay = 20ms;
      }
      return options;
    });
    const auto all = inputs(12);
    std::vector<std::future<std::expected<Answer, PoolError>>> futures;
    for (const auto& input : all) futures.push_back(pool.submit("graph", input, retry));
    std::vector<std::string> failures;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const auto answer = futures[k].get();
      if (!answer) {
        failures.push_back(answer.error().display());
        continue;
      }
      EXPECT_EQ(answer->output, expected(all[k])) << "input " << k;
    }
    const std::vector<std::string> expected_failures = {
        fmt::format("{}: device timeout: host call graph phase 0/2: device timeout: HSP register "
                    "0x3030: expected 0, observed 1",
                    paths_[1])};
    EXPECT_EQ(failures, retry == Retry::no ? expected_failures : std::vector<std::string>{});
    const PoolFigures figures = pool.figures();
    EXPECT_FALSE(figures.devices[1].in_pool);
    ASSERT_TRUE(figures.devices[1].left_because.has_value());
    EXPECT_EQ(figures.devices[1].left_because->display(), expected_failures[0]);
    EXPECT_EQ(figures.devices[1].calls, 1u);
    EXPECT_EQ(figures.devices[1].failures, 1u);
    EXPECT_EQ(figures.calls, all.size() - failures.size());
    EXPECT_EQ(pool.devices_in_pool(), 2u);
    pool.close();
    TearDown();
  }
}

// Every device answers slowly; a stop ends the calls in hand and those queued, naming their
// devices, and none of them leaves the pool for it.
// Calls queued at once are spread evenly, but a device that is free takes calls still waiting
// on a slower one: the slow device answers few of them.
TEST_F(DevicePoolTest, AFreeDeviceTakesCallsWaitingOnASlowerOne) {
  DevicePool pool = open_and_load(2, [](std::size_t k) {
    emulator::Options options;
    if (k == 1) options.answer_delay = 50ms;
    return options;
  });
  const auto all = inputs(12);
  std::vector<std::vector<std::uint8_t>> outputs(all.size(), std::vector<std::uint8_t>(kCallBytes));
  const std::vector<std::span<std::uint8_t>> output_spans(outputs.begin(), outputs.end());
  const auto devices = pool.map_into("graph", spans(all), output_spans);
  ASSERT_EQ(debug(devices), "ok");
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(outputs[k], expected(all[k])) << k;
  const PoolFigures figures = pool.figures();
  EXPECT_EQ(figures.calls, 12u);
  // Evenly spread, each device would answer 6; the slow one takes 100 ms a call.
  EXPECT_LE(figures.devices[1].calls, 3u);
}

TEST_F(DevicePoolTest, AStopEndsEveryDevicesWork) {
  calls_cut_short_ = true;
  DevicePool pool = open_and_load(2, answering_after(20ms));
  std::stop_source stop;
  pool.set_stop_token(stop.get_token());
  std::vector<std::future<std::expected<Answer, PoolError>>> futures;
  for (const auto& input : inputs(40)) futures.push_back(pool.submit("graph", input));
  std::this_thread::sleep_for(30ms);
  stop.request_stop();
  std::size_t cancelled = 0;
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto answer = future.get();
    if (answer) continue;
    EXPECT_EQ(answer.error().kind(), driver::ErrorKind::cancelled) << answer.error().display();
    EXPECT_TRUE(answer.error().device().has_value());
    ++cancelled;
  }
  EXPECT_GE(cancelled, 30u);
  EXPECT_EQ(pool.devices_in_pool(), 2u);
  // A call made after the stop is refused by whichever device it was given.
  const auto after = pool.submit("graph", inputs(1)[0]).get();
  ASSERT_FALSE(after.has_value());
  const std::string device = after.error().device().value_or("no device");
  EXPECT_NE(std::ranges::find(paths_, device), paths_.end()) << device;
  EXPECT_EQ(
      debug(after),
      fmt::format("Device {{ device: \"{}\", source: Driver(Cancelled(\"host call graph\")) }}",
                  device));
}

// Closing with calls queued: those begun are answered, the others fail, every device is
// released, and the pool takes no more calls. The devices answer in milliseconds, so that
// calls are still queued when the close comes, however late the machine runs the test.
TEST_F(DevicePoolTest, CloseEndsTheQueuedCallsAndReleasesEveryDevice) {
  DevicePool pool = open_and_load(2, answering_after(5ms));
  std::vector<std::future<std::expected<Answer, PoolError>>> futures;
  for (const auto& input : inputs(40)) futures.push_back(pool.submit("graph", input));
  pool.close();
  std::size_t closed = 0;
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    const auto answer = future.get();
    if (!answer) {
      EXPECT_EQ(debug(answer), "Unavailable(\"the device pool is closed\")");
      ++closed;
    }
  }
  EXPECT_GT(closed, 0u);
  for (const auto& emulated : emulated_) EXPECT_TRUE(emulated->audit().clean());
  EXPECT_EQ(debug(pool.submit("graph", inputs(1)[0]).get()),
            "Unavailable(\"the device pool is closed\")");
  EXPECT_EQ(debug(pool.load(application_, bootloader_)),
            "Unavailable(\"the device pool is closed\")");
  pool.close();
}

}  // namespace
}  // namespace kiv::pool
