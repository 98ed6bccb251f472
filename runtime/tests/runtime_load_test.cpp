// Runtime::load and Runtime::host_session through the emulated device: the load first, then
// the package's device configuration writes, in list order, up to the first that fails; a
// session over the loaded application's own tables.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_session_steps.hpp"
#include "kernel_requests.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "kiv/package/application.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/testing/configuration_image.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/emulated_application.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::runtime {
namespace {

// The process id separates test processes that run at the same time, and the counter separates
// fixtures within one process, so no two emulated devices share a node path.
std::string unique_node_path() {
  static std::atomic<int> counter{0};
  return fmt::format("/tmp/kiv-load-test-{}-{}", ::getpid(), counter++);
}

// 64 tiles with small images at the secondary loader's address.
package::Application application(std::vector<package::DeviceConfigWrite> writes) {
  package::Application app;
  // 64 tiles is a count the loader accepts; the refusal test below shows that a 65th is turned
  // away as an incomplete batch.
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    package::TileImage image;
    image.physical_tile = tile;
    // The fill byte is the tile number, so tile 3 carries 64 bytes of 0x03 and no two tiles hold
    // the same image. Tile numbers stop at 63, so the cast to a byte loses nothing.
    image.segments.push_back(package::Segment{
        0x4C010, 64, std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(tile)), 0});
    app.tiles.push_back(std::move(image));
  }
  app.device_config_writes = std::move(writes);
  return app;
}

class RuntimeLoadTest : public ::testing::Test {
 protected:
  // With a null new mask, pthread_sigmask changes nothing and just reports the current one. This
  // has to happen before SetUp opens the runtime, or the saved mask would already have every
  // signal blocked.
  RuntimeLoadTest() : emulated_(unique_node_path()) {
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
  }
  // Runtime::open blocks every signal for good; later tests start from the mask as it was.
  ~RuntimeLoadTest() override { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

  // Opening sits here rather than in the constructor because ASSERT_TRUE returns from the
  // function, and a fatal failure here keeps the test body from running with an empty runtime_.
  void SetUp() override {
    auto runtime = Runtime::open(emulated_.path(), testing::ConfigurationImageBuilder().build());
    ASSERT_TRUE(runtime.has_value()) << fmt::format("{:?}", runtime.error());
    runtime_.emplace(std::move(*runtime));
  }

  void TearDown() override {
    // The runtime must be destroyed before the audit, which would otherwise look at a device that
    // is still held open.
    runtime_.reset();
    const emulator::Audit audit = emulated_.audit();
    EXPECT_TRUE(audit.clean()) << audit.describe();
  }

  // Gives "ok" or the error's debug text, so one EXPECT_EQ checks the outcome and prints the whole
  // error on a mismatch. The final mark is 0 here; tests that need another call Runtime::load
  // themselves.
  std::string load(const package::Application& app) {
    const std::vector<std::uint8_t> code(100, 0x42);
    const auto loaded = runtime_->load(app, testing::bootloader_elf(code), 0);
    return loaded ? std::string("ok") : fmt::format("{:?}", loaded.error());
  }

  // Declared before runtime_, so the device is destroyed after the runtime that uses it, even when
  // TearDown has not emptied the optional.
  emulator::EmulatedDevice emulated_;
  sigset_t saved_mask_;
  std::optional<Runtime> runtime_;
};

TEST_F(RuntimeLoadTest, AppliesConfigurationWritesOnlyAfterASuccessfulLoad) {
  const package::Application app = application({{0x4000, 0xABCD}, {0x4004, 0x1234}});
  // The device refuses the transport: the load fails part-way.
  emulated_.fail_request(driver::requests::kAttachHostBuffer, ENOMEM, 1);
  EXPECT_EQ(load(app),
            "Driver(Io { operation: \"attach host buffer\", source: Os { code: 12, message: "
            "\"Cannot allocate memory\" } })");
  // Zero means that neither write was made, since both values in the list are nonzero.
  EXPECT_EQ(emulated_.read_register(0x4000), 0u);
  EXPECT_EQ(emulated_.read_register(0x4004), 0u);

  // The same runtime loads the same application again: the injected failure is used up, and the
  // failed attempt must leave nothing behind that blocks a retry.
  EXPECT_EQ(load(app), "ok");
  EXPECT_TRUE(emulated_.application_running());
  EXPECT_EQ(emulated_.read_register(0x4000), 0xABCDu);
  EXPECT_EQ(emulated_.read_register(0x4004), 0x1234u);
}

// What the device cannot load or run, found in the package or the final mark, is refused
// before a register is written or a request made; a package that breaks a package rule is told
// so first.
TEST_F(RuntimeLoadTest, RefusesWhatTheDeviceCannotRunBeforeTouchingIt) {
  // Each case starts from an application that would load, and either edit or final_mark brings in
  // the fault; expected is the debug text of the resulting error.
  struct Case {
    const char* name;
    std::function<void(package::Application&)> edit;
    std::uint32_t final_mark;
    std::string expected;
  };
  // Some messages print in decimal what the case sets in hexadecimal: 0x4C000 appears as 311296,
  // which is 16 bytes below the required 0x4C010, and 0x10000 appears as 65536, one above the
  // largest mark.
  const Case cases[] = {
      {"a write outside the window",
       [](package::Application& a) {
         // This lands behind the valid write to 0x4000 that each case begins with, so the list has
         // to be checked as a whole before its first entry is applied.
         a.device_config_writes.push_back({0x80000, 2});
       },
       0,
       "Driver(Invalid(\"device configuration write at 0x80000 lies outside the configuration "
       "window\"))"},
      {"65 tiles", [](package::Application& a) { a.tiles.push_back(application({}).tiles[0]); }, 0,
       "Driver(Package(Invalid(\"duplicate physical tile 0\")))"},
      {"65 distinct tiles",
       [](package::Application& a) {
         // The copy of tile 0 is renumbered to 64 to get past the duplicate check, which leaves
         // the count of 65 as the reason for refusal.
         a.tiles.push_back(application({}).tiles[0]);
         a.tiles.back().physical_tile = 64;
       },
       0, "Driver(Invalid(\"tile count is not complete loader batches\"))"},
      {"a tile below the image base",
       [](package::Application& a) { a.tiles[7].segments[0].address = 0x4C000; }, 0,
       "Driver(Invalid(\"tile 7 begins at Some(311296), not secondary-loader address "
       "0x4c010\"))"},
      {"a start-up mark above 16 bits",
       [](package::Application& a) { a.host_exchange.startup_mark = 0x10000; }, 0,
       "Driver(Invalid(\"startup mark 65536 exceeds the largest HSP mark 65535\"))"},
      {"a host page of 2^40 bytes",
       [](package::Application& a) {
         a.host_exchange.pages = {{0, std::uint64_t{1} << 40}};
       },
       0, "Driver(Invalid(\"host page 0 is too large\"))"},
      {"a final mark above 16 bits", [](package::Application&) {}, 0x10000,
       "Driver(Invalid(\"HSP mark out of range\"))"},
  };
  // Opening the runtime in SetUp has already made requests, so the check after the loop compares
  // with this count and not with zero.
  const std::size_t requests = emulated_.requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    package::Application app = application({{0x4000, 1}});
    c.edit(app);
    const auto loaded = runtime_->load(
        app, testing::bootloader_elf(std::vector<std::uint8_t>(100, 0x42)), c.final_mark);
    // Fatal, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(fmt::format("{:?}", loaded.error()), c.expected);
  }
  // One check after the loop covers all the cases: a request, mark or register write made by any
  // of them would still show here.
  EXPECT_EQ(emulated_.requests().size(), requests);
  EXPECT_EQ(emulated_.autoloader_tile_count(), 0u);
  EXPECT_EQ(emulated_.observed_marks(), std::vector<std::uint32_t>{});
  EXPECT_EQ(emulated_.read_register(0x4000), 0u);
  EXPECT_EQ(emulated_.read_register(0x3044), 0u);
}

// The application is valid, so the three bytes that are not an ELF file are the sole ground for
// refusal.
TEST_F(RuntimeLoadTest, RefusesABootloaderFileBeforeTouchingTheDevice) {
  const package::Application app = application({{0x4000, 1}});
  const std::vector<std::uint8_t> not_elf = {'n', 'o', 't'};
  const auto loaded = runtime_->load(app, not_elf, 0);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "ELF error: invalid `Elf' handle");
  EXPECT_EQ(emulated_.autoloader_tile_count(), 0u);
  EXPECT_EQ(emulated_.read_register(0x4000), 0u);
}

// Pages 0 and 1; "graph" XORs 256 input bytes of page 1 into 256 output bytes further on.
emulator::TileProgram graph_program() {
  emulator::TileProgram program;
  // Page 1 is listed before page 0 on purpose: the session test expects the pages attached in this
  // order, {1, 0}, and not sorted by index.
  program.pages = {{1, 8192}, {0, 4096}};
  program.command_page = 0;
  program.command_offset = 8;
  emulator::ProgramCall graph;
  graph.command = 5;
  graph.phases = 2;
  graph.operation = emulator::Operation::xor_position;
  // The tests pass the same 7 to xor_position_output to compute the expected bytes, so the two
  // must change together.
  graph.key = 7;
  // Input takes bytes 0 to 255 of page 1 and output takes bytes 4096 to 4351, so the two do not
  // overlap and both fit in the page's 8192 bytes.
  graph.inputs = {{1, 0, 0, 256}};
  graph.outputs = {{1, 4096, 0, 256}};
  program.calls = {graph};
  return program;
}

// The application is held by pointer so that the test can destroy it while the session lives on.
TEST_F(RuntimeLoadTest, ASessionOutlivesTheApplicationItWasMadeFrom) {
  const std::vector<std::string> names = {"graph"};
  auto app =
      std::make_unique<package::Application>(testing::emulated_application(graph_program(), names));
  ASSERT_EQ(load(*app), "ok");
  auto session = runtime_->host_session(*app);
  ASSERT_TRUE(session.has_value()) << fmt::format("{:?}", session.error());
  // Destroyed before start(), so both starting and invoking must work from what the session itself
  // keeps; a reference into the application would dangle from here on.
  app.reset();

  ASSERT_TRUE(session->start().has_value());
  const std::vector<std::uint8_t> input = testing::pattern_bytes(3, 256);
  const auto output = session->invoke("graph", input);
  ASSERT_TRUE(output.has_value()) << fmt::format("{:?}", output.error());
  EXPECT_EQ(*output, testing::xor_position_output(input, 256, 7));
  EXPECT_EQ(driver::HostSessionSteps(*session).attached_pages(),
            (std::vector<std::uint32_t>{1, 0}));
}

TEST_F(RuntimeLoadTest, ASessionRefusedByTheDriverComesBackWrapped) {
  package::Application app = application({});
  // Two pages of 2^63 bytes add up to 2^64, which wraps to 0 in 64 bits, so a plain sum would pass
  // for an empty arena.
  app.host_exchange.pages = {{0, std::uint64_t{1} << 63}, {1, std::uint64_t{1} << 63}};
  const auto session = runtime_->host_session(app);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(fmt::format("{:?}", session.error()),
            "Driver(Invalid(\"host page arena is too large\"))");
}

// The short path: the configuration image and the bootloader by path, the package's start-up
// mark handed over last, a session started when it is made.
class RuntimeShortPathTest : public ::testing::Test {
 protected:
  // The member initializers below have already created the directory and built both paths when
  // this body writes the files.
  RuntimeShortPathTest() : emulated_(unique_node_path()) {
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
    testing::write_file(configuration_, testing::ConfigurationImageBuilder().build());
    const std::vector<std::uint8_t> code(100, 0x42);
    testing::write_file(bootloader_, testing::bootloader_elf(code));
  }
  // Each test keeps its Runtime in a local variable, which is gone by the time the fixture is
  // destroyed, so the audit can run here without a reset first.
  ~RuntimeShortPathTest() override {
    const emulator::Audit audit = emulated_.audit();
    EXPECT_TRUE(audit.clean()) << audit.describe();
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  emulator::EmulatedDevice emulated_;
  sigset_t saved_mask_;
  // Must stay ahead of the two paths, which are built from it in declaration order.
  testing::TempDir files_;
  const std::filesystem::path configuration_ = files_ / "device.kivcfg";
  const std::filesystem::path bootloader_ = files_ / "bootloader.elf";
};

TEST_F(RuntimeShortPathTest, FilesByPathTheStartupMarkAndAStartedSession) {
  const std::vector<std::string> names = {"graph"};
  package::Application app = testing::emulated_application(graph_program(), names);
  app.host_exchange.startup_mark = 0x1234;
  auto runtime = Runtime::open(emulated_.path(), configuration_);
  ASSERT_TRUE(runtime.has_value()) << fmt::format("{:?}", runtime.error());
  const auto loaded = runtime->load(app, bootloader_);
  ASSERT_TRUE(loaded.has_value()) << fmt::format("{:?}", loaded.error());
  // This load was given no mark, so 0x1234 can only have come from the application's
  // host_exchange.
  EXPECT_EQ(emulated_.observed_marks().back(), 0x1234u);

  // The session is invoked without a call to start(), unlike one from host_session.
  auto session = runtime->start_session(app);
  ASSERT_TRUE(session.has_value()) << fmt::format("{:?}", session.error());
  const std::vector<std::uint8_t> input = testing::pattern_bytes(3, 256);
  const auto output = session->invoke("graph", input);
  ASSERT_TRUE(output.has_value()) << fmt::format("{:?}", output.error());
  EXPECT_EQ(*output, testing::xor_position_output(input, 256, 7));
}

TEST_F(RuntimeShortPathTest, AFileThatCannotBeReadFailsBeforeTheDeviceIsTouched) {
  // Three ways to fail: a path that does not exist, a directory, which cannot be read as a file,
  // and a device that never reaches an end, which has to be stopped by a size limit.
  const struct {
    std::filesystem::path path;
    std::errc error;
  } cases[] = {
      {files_ / "missing", std::errc::no_such_file_or_directory},
      {files_.path(), std::errc::is_a_directory},
      {"/dev/zero", std::errc::file_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string reason = std::make_error_code(c.error).message();
    const auto runtime = Runtime::open(emulated_.path(), c.path);
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().display(), "read configuration image: " + reason);
    EXPECT_EQ(runtime.error().kind(), driver::ErrorKind::io);
    EXPECT_EQ(runtime.error().os_error(), static_cast<int>(c.error));

    // The same path now stands in for the bootloader, over a runtime opened with the good
    // configuration, so the failure has to come from load.
    auto opened = Runtime::open(emulated_.path(), configuration_);
    ASSERT_TRUE(opened.has_value()) << fmt::format("{:?}", opened.error());
    const auto loaded = opened->load(application({}), c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), "read bootloader file: " + reason);
    EXPECT_EQ(emulated_.autoloader_tile_count(), 0u);
  }
}

}  // namespace
}  // namespace kiv::runtime
