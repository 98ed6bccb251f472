/*
 * Runs read_file on small files in a fresh temporary directory and on devices. Regular files over
 * the ceiling are refused by size; devices have no such size and are stopped by the count kept
 * while reading.
 */
#include "kiv/base/read_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kiv::base {
namespace {

class ReadFile : public ::testing::Test {
 protected:
  ReadFile() {
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-base-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~ReadFile() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& text) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }

  std::filesystem::path dir_;
};

// Error codes compare equal only when both number and category match, hence the system category.
std::error_code os(int number) {
  return {number, std::system_category()};
}

TEST_F(ReadFile, ReadsUpToAndIncludingTheCeiling) {
  const auto path = write("four", "abcd");
  EXPECT_EQ(read_file(path, 4), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(read_file(path, 3).error(), os(EFBIG));
  EXPECT_EQ(read_file(write("empty", ""), 0), std::vector<std::uint8_t>{});
}

TEST_F(ReadFile, RefusesWhatIsNotAReadableFile) {
  EXPECT_EQ(read_file(dir_, 100).error(), os(EISDIR));
  EXPECT_EQ(read_file(dir_ / "absent", 100).error(), os(ENOENT));
}

TEST_F(ReadFile, EndlessInputsStopAtTheCeiling) {
  // Needs more than one read: after a full first chunk of 65,536 bytes, the next asks for 34,465,
  // one past the ceiling.
  EXPECT_EQ(read_file("/dev/zero", 100'000).error(), os(EFBIG));
  EXPECT_EQ(read_file("/dev/urandom", 3).error(), os(EFBIG));
  EXPECT_EQ(read_file("/dev/null", 0), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace kiv::base
