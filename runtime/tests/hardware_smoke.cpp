// End-to-end checks of the host stack against an attached KIV device.
//
// Every case needs a device, so each is ignored by default: without --include-ignored it is
// reported as skipped with its reason and opens nothing. Inputs come from environment
// variables only: KIV_DEVICE (default: the first visible device), KIV_CONFIG (a configuration
// image), and for the packaged host call KIV_SMOKE_PACKAGE, KIV_BOOTLOADER, KIV_SMOKE_CALL (default
// "graph"), KIV_SMOKE_INPUT (default: empty) and KIV_SMOKE_EXPECTED (default: no comparison).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/read_file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "kiv/driver/device_list.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/host_call_slices.hpp"
#include "kiv/runtime/runtime.hpp"

namespace {

bool include_ignored = false;

struct IgnoredCase {
  std::string_view name;
  std::string_view reason;
};

// The cases, in order, with the reason shown when one is skipped.
constexpr IgnoredCase kCases[] = {
    {"device_initializes", "requires an attached KIV"},
    {"packaged_host_call_runs", "requires an attached KIV and a known-good package"},
};

// The variable's value; a variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (kiv::base::valid_utf8_prefix(text) != text.size()) return std::nullopt;
  return std::string(text);
}

// The value of a variable the case cannot run without.
[[nodiscard]] std::expected<std::string, std::string> required(const char* name) {
  if (auto value = variable(name)) return *value;
  return std::unexpected(fmt::format("{} must be set for hardware smoke tests", name));
}

// The node KIV_DEVICE names, else the first visible device's.
[[nodiscard]] std::expected<std::string, std::string> smoke_device() {
  if (auto named = variable("KIV_DEVICE")) return *named;
  auto first = kiv::driver::first_visible_device();
  if (!first) return std::unexpected(first.error().display());
  return std::move(*first);
}

// The bytes of `path`, at most `max_bytes` of them, or why they cannot be read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_bytes(
    const std::string& path, std::uint64_t max_bytes) {
  auto bytes = kiv::base::read_file(path, max_bytes);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error().message()));
  return std::move(*bytes);
}

// The configuration image at `path`, or why it cannot be read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_configuration(
    const std::string& path) {
  return read_bytes(path, kiv::driver::kMaxConfigurationImageBytes);
}

// The package at `path`, opened and read as a stream, or why it cannot be.
[[nodiscard]] std::expected<kiv::package::Application, std::string> read_package(
    const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    return std::unexpected(
        fmt::format("{}: {}", path, std::error_code(errno, std::system_category()).message()));
  }
  auto application = kiv::package::Application::read(stream);
  if (!application) return std::unexpected(fmt::format("{:?}", application.error()));
  return std::move(*application);
}

// The longest input and output any host call of the package takes or gives: the ceilings for
// reading the input and expected files, so that neither is read without bound. The call is
// looked up by the session, as a program would, so an unknown name fails there.
struct CallImageCeilings {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

CallImageCeilings call_image_ceilings(const kiv::package::Application& application) {
  CallImageCeilings ceilings;
  for (const kiv::package::HostCall& call : application.host_exchange.calls) {
    ceilings.input = std::max(ceilings.input, kiv::package::host_input_length(call).value_or(0));
    ceilings.output = std::max(ceilings.output, kiv::package::host_output_length(call).value_or(0));
  }
  return ceilings;
}

// Up to `limit` bytes as hexadecimal pairs, with the count of those left out.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes, std::size_t limit = 1024) {
  std::string text;
  for (std::size_t i = 0; i < std::min(bytes.size(), limit); ++i) {
    text += fmt::format("{}{:02x}", i % 32 == 0 ? (i == 0 ? "" : "\n  ") : " ", bytes[i]);
  }
  if (bytes.size() > limit) text += fmt::format(" ... ({} more bytes)", bytes.size() - limit);
  return text;
}

class HardwareSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (include_ignored) return;
    const std::string_view name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const IgnoredCase& ignored : kCases) {
      if (ignored.name == name) GTEST_SKIP() << ignored.reason;
    }
  }
};

TEST_F(HardwareSmoke, device_initializes) {
  const auto device = smoke_device();
  if (!device) FAIL() << device.error();
  const auto config_path = required("KIV_CONFIG");
  if (!config_path) FAIL() << config_path.error();
  const auto configuration = read_configuration(*config_path);
  if (!configuration) FAIL() << configuration.error();

  const auto runtime = kiv::runtime::Runtime::open(*device, *configuration);
  if (!runtime) FAIL() << fmt::format("{:?}", runtime.error());
}

TEST_F(HardwareSmoke, packaged_host_call_runs) {
  // Every input first, so that a missing variable or unreadable file fails the case before
  // the device is touched.
  const auto device = smoke_device();
  if (!device) FAIL() << device.error();
  const auto package_path = required("KIV_SMOKE_PACKAGE");
  if (!package_path) FAIL() << package_path.error();
  const auto application = read_package(*package_path);
  if (!application) FAIL() << application.error();
  const auto bootloader_path = required("KIV_BOOTLOADER");
  if (!bootloader_path) FAIL() << bootloader_path.error();
  const auto bootloader = read_bytes(*bootloader_path, kiv::driver::kMaxBootloaderFileBytes);
  if (!bootloader) FAIL() << bootloader.error();
  const auto config_path = required("KIV_CONFIG");
  if (!config_path) FAIL() << config_path.error();
  const auto configuration = read_configuration(*config_path);
  if (!configuration) FAIL() << configuration.error();
  const std::string name = variable("KIV_SMOKE_CALL").value_or("graph");
  // Neither file is read past the longest image a call of the package can take or give.
  const CallImageCeilings ceilings = call_image_ceilings(*application);
  std::vector<std::uint8_t> input;
  if (const auto input_path = variable("KIV_SMOKE_INPUT")) {
    auto bytes = read_bytes(*input_path, ceilings.input);
    if (!bytes) FAIL() << bytes.error();
    input = std::move(*bytes);
  }
  std::optional<std::vector<std::uint8_t>> expected;
  if (const auto expected_path = variable("KIV_SMOKE_EXPECTED")) {
    auto bytes = read_bytes(*expected_path, ceilings.output);
    if (!bytes) FAIL() << bytes.error();
    expected = std::move(*bytes);
  }

  // Released in reverse order on every way out: the session, then the runtime.
  auto runtime = kiv::runtime::Runtime::open(*device, *configuration);
  if (!runtime) FAIL() << fmt::format("{:?}", runtime.error());
  const auto loaded =
      runtime->load(*application, *bootloader, application->host_exchange.startup_mark);
  if (!loaded) FAIL() << fmt::format("{:?}", loaded.error());
  auto session = runtime->host_session(*application);
  if (!session) FAIL() << fmt::format("{:?}", session.error());
  if (const auto started = session->start(); !started) {
    FAIL() << fmt::format("{:?}", started.error());
  }
  const auto output = session->invoke(name, input);
  if (!output) FAIL() << fmt::format("{:?}", output.error());
  if (expected && *output != *expected) {
    FAIL() << fmt::format(
        "output of {} differs from the expected bytes\noutput ({} bytes):\n  {}\n"
        "expected ({} bytes):\n  {}",
        name, output->size(), hex_bytes(*output), expected->size(), hex_bytes(*expected));
  }
}

}  // namespace

// Takes --include-ignored off the command line and hands the rest to GoogleTest.
int main(int argc, char** argv) {
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--include-ignored") == 0) {
      include_ignored = true;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  ::testing::InitGoogleTest(&count, arguments.data());
  return RUN_ALL_TESTS();
}
