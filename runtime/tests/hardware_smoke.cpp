// End-to-end checks of the host stack against an attached KIV device.
//
// Every case needs a device, so each is ignored by default: without --include-ignored it is
// reported as skipped with its reason and opens nothing. Inputs come from environment
// variables only: KIV_DEVICE (default /dev/kiv0) and KIV_CONFIG (a configuration image).
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/read_file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/driver/configuration_image.hpp"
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

// The configuration image at `path`, or why it cannot be read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_configuration(
    const std::string& path) {
  auto bytes = kiv::base::read_file(path, kiv::driver::kMaxConfigurationImageBytes);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error().message()));
  return std::move(*bytes);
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
  const std::string device = variable("KIV_DEVICE").value_or("/dev/kiv0");
  const auto config_path = required("KIV_CONFIG");
  if (!config_path) FAIL() << config_path.error();
  const auto configuration = read_configuration(*config_path);
  if (!configuration) FAIL() << configuration.error();

  const auto runtime = kiv::runtime::Runtime::open(device, *configuration);
  if (!runtime) FAIL() << fmt::format("{:?}", runtime.error());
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
