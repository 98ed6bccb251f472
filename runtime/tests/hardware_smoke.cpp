// End-to-end checks of the host stack against an attached KIV device.
//
// Every case needs a device, so each is ignored by default: without --include-ignored it is
// reported as skipped with its reason and opens nothing. Inputs come from environment
// variables only: KIV_DEVICE (default /dev/kiv0) and KIV_CONFIG (a configuration image).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i <= needed) return false;
    for (std::size_t k = 1; k <= needed; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += needed + 1;
  }
  return true;
}

// The variable's value; a variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The value of a variable the case cannot run without.
std::expected<std::string, std::string> required(const char* name) {
  if (auto value = variable(name)) return *value;
  return std::unexpected(fmt::format("{} must be set for hardware smoke tests", name));
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  const auto os_error = [&path] {
    return fmt::format("{}: {}", path, std::error_code(errno, std::system_category()).message());
  };
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(os_error());
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (const std::size_t count = std::fread(chunk, 1, sizeof chunk, file)) {
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  const bool failed = std::ferror(file) != 0;
  const std::string error = failed ? os_error() : std::string();
  std::fclose(file);
  if (failed) return std::unexpected(error);
  return bytes;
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
  const auto configuration = read_file(*config_path);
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
