/*
 * Checks how a Runtime opens and closes a device, and how its error type carries driver errors.
 * Fixture tests pair an emulated device at its own path with a small configuration image.
 * Runtime::open initializes the device and then replays the image's records into registers, and
 * the tests read the effects back through the emulator's registers, request log and audit. An open
 * that fails part-way must leave no descriptor open and no window mapped.
 */
#include "kiv/runtime/runtime.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kernel_requests.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "kiv/testing/configuration_image.hpp"

namespace kiv::runtime {
namespace {

// The prefix differs from the one in the load tests, whose counter is separate and also starts at
// 0.
std::string unique_node_path() {
  static std::atomic<int> counter{0};
  return fmt::format("/tmp/kiv-test-{}-{}", ::getpid(), counter++);
}

// Restores the thread's signal mask after each test, since Runtime::open blocks every signal
// for good.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : emulated_(unique_node_path()) {
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
  }
  ~RuntimeTest() override { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

  void TearDown() override {
    const emulator::Audit audit = emulated_.audit();
    EXPECT_TRUE(audit.clean()) << audit.describe();
  }

  // Folds success into "ok", so a failed comparison prints the error itself.
  std::string debug(const std::expected<Runtime, RuntimeError>& result) const {
    return result ? std::string("ok") : fmt::format("{:?}", result.error());
  }

  emulator::EmulatedDevice emulated_;
  sigset_t saved_mask_;
  const std::vector<std::uint8_t> configuration_ =
      testing::ConfigurationImageBuilder().record(0x1000, 0xC0FFEE).record(0x302C, 3).build();
};

TEST_F(RuntimeTest, OpensInitializesAndConfiguresTheDevice) {
  // A nonzero value planted beforehand makes the later 0 proof that opening cleared the register.
  emulated_.write_register(0x3030, 2);
  {
    auto runtime = Runtime::open(emulated_.path(), configuration_);
    ASSERT_EQ(debug(runtime), "ok");
    EXPECT_EQ(emulated_.read_register(0x1000), 0xC0FFEEu);
    EXPECT_EQ(emulated_.read_register(0x3030), 0u);
    EXPECT_EQ(emulated_.requests().back().code, driver::requests::kSetSecondaryKivId);

    // Both the moved-from and the new object are alive here, yet one descriptor is open; after the
    // scope ends the count must be 0.
    Runtime moved(std::move(*runtime));
    EXPECT_EQ(emulated_.audit().open_descriptors, 1u);
  }
  EXPECT_EQ(emulated_.audit().open_descriptors, 0u);

  // The calling thread keeps every signal blocked after the runtime is gone.
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  for (const int signal : {SIGINT, SIGTERM, SIGUSR2, SIGCHLD}) {
    EXPECT_EQ(sigismember(&mask, signal), 1) << signal;
  }
}

TEST_F(RuntimeTest, MissingNodeFailsWithTheOpenError) {
  const auto runtime = Runtime::open("/nonexistent/kiv0", configuration_);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(fmt::format("{:?}", runtime.error()),
            "Driver(Io { operation: \"open KIV device\", source: Os { code: 2, message: \"No "
            "such file or directory\" } })");
  EXPECT_EQ(fmt::format("{}", runtime.error()), "open KIV device: No such file or directory");
  EXPECT_TRUE(runtime.error().driver_error().is<driver::DriverError::Io>());
}

TEST_F(RuntimeTest, FailuresAfterOpeningCloseTheDevice) {
  auto bad_magic = configuration_;
  // Spoils the first byte of the magic and leaves the records intact.
  bad_magic[0] = 'X';
  EXPECT_EQ(debug(Runtime::open(emulated_.path(), bad_magic)),
            "Driver(Invalid(\"bad configuration image\"))");
  // Initialization ran before the replay refused the image.
  EXPECT_EQ(emulated_.requests().back().code, driver::requests::kSetSecondaryKivId);
  EXPECT_EQ(emulated_.audit().open_descriptors, 0u);
  EXPECT_EQ(emulated_.audit().mapped_windows, 0u);

  // The image is the good one again, so the altered ICU answer alone makes this open fail.
  emulated_.answer_icu_with(0);
  EXPECT_EQ(debug(Runtime::open(emulated_.path(), configuration_)),
            "Driver(Invalid(\"unexpected ICU reset response\"))");
  EXPECT_EQ(emulated_.audit().open_descriptors, 0u);
  EXPECT_EQ(emulated_.audit().mapped_windows, 0u);
}

TEST(RuntimeError, WrapsTheDriverErrorUnchanged) {
  const RuntimeError error(driver::DriverError::timeout("hardware autoloader"));
  EXPECT_EQ(fmt::format("{:?}", error), "Driver(Timeout(\"hardware autoloader\"))");
  EXPECT_EQ(fmt::format("{}", error), "device timeout: hardware autoloader");
  EXPECT_EQ(error.driver_error(), driver::DriverError::timeout("hardware autoloader"));
}

}  // namespace
}  // namespace kiv::runtime
