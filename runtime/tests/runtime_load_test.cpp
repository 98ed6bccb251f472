// Runtime::load through the emulated device: the load first, then the package's device
// configuration writes, in list order, up to the first that fails.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/emulator/emulated_device.hpp"
#include "kiv/package/application.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/testing/configuration_image.hpp"
#include "kiv/testing/elf_writer.hpp"

namespace kiv::runtime {
namespace {

std::string unique_node_path() {
  static std::atomic<int> counter{0};
  return fmt::format("/tmp/kiv-load-test-{}-{}", ::getpid(), counter++);
}

// 64 tiles with small images at the secondary loader's address.
package::Application application(std::vector<package::DeviceConfigWrite> writes) {
  package::Application app;
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    package::TileImage image;
    image.physical_tile = tile;
    image.segments.push_back(package::Segment{
        0x4C010, 64, std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(tile)), 0});
    app.tiles.push_back(std::move(image));
  }
  app.device_config_writes = std::move(writes);
  return app;
}

class RuntimeLoadTest : public ::testing::Test {
 protected:
  RuntimeLoadTest() : emulated_(unique_node_path()) {
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
  }
  // Runtime::open blocks every signal for good; later tests start from the mask as it was.
  ~RuntimeLoadTest() override { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

  void SetUp() override {
    auto runtime = Runtime::open(emulated_.path(), testing::ConfigurationImageBuilder().build());
    ASSERT_TRUE(runtime.has_value()) << fmt::format("{:?}", runtime.error());
    runtime_.emplace(std::move(*runtime));
  }

  void TearDown() override {
    runtime_.reset();
    const emulator::Audit audit = emulated_.audit();
    EXPECT_TRUE(audit.clean()) << audit.describe();
  }

  std::string load(const package::Application& app) {
    const std::vector<std::uint8_t> code(100, 0x42);
    const auto loaded = runtime_->load(app, testing::bootloader_elf(code), 0);
    return loaded ? std::string("ok") : fmt::format("{:?}", loaded.error());
  }

  emulator::EmulatedDevice emulated_;
  sigset_t saved_mask_;
  std::optional<Runtime> runtime_;
};

TEST_F(RuntimeLoadTest, AppliesConfigurationWritesOnlyAfterASuccessfulLoad) {
  package::Application app = application({{0x4000, 0xABCD}, {0x4004, 0x1234}});
  app.tiles[7].segments[0].address = 0x4C000;  // refused by the loader
  EXPECT_EQ(load(app),
            "Driver(Invalid(\"tile 7 begins at Some(311296), not secondary-loader address "
            "0x4c010\"))");
  EXPECT_EQ(emulated_.read_register(0x4000), 0u);
  EXPECT_EQ(emulated_.read_register(0x4004), 0u);

  app.tiles[7].segments[0].address = 0x4C010;
  EXPECT_EQ(load(app), "ok");
  EXPECT_TRUE(emulated_.application_running());
  EXPECT_EQ(emulated_.read_register(0x4000), 0xABCDu);
  EXPECT_EQ(emulated_.read_register(0x4004), 0x1234u);
}

TEST_F(RuntimeLoadTest, StopsAtAWriteOutsideTheWindow) {
  const package::Application app = application({{0x4000, 1}, {0x80000, 2}, {0x4008, 3}});
  EXPECT_EQ(load(app), "Driver(Invalid(\"configuration offset 0x80000\"))");
  EXPECT_TRUE(emulated_.application_running());  // the load itself succeeded
  EXPECT_EQ(emulated_.read_register(0x4000), 1u);
  EXPECT_EQ(emulated_.read_register(0x4008), 0u);
}

TEST_F(RuntimeLoadTest, RefusesABootloaderFileBeforeTouchingTheDevice) {
  const package::Application app = application({{0x4000, 1}});
  const std::vector<std::uint8_t> not_elf = {'n', 'o', 't'};
  const auto loaded = runtime_->load(app, not_elf, 0);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "ELF error: invalid `Elf' handle");
  EXPECT_EQ(emulated_.autoloader_tile_count(), 0u);
  EXPECT_EQ(emulated_.read_register(0x4000), 0u);
}

}  // namespace
}  // namespace kiv::runtime
