// Reads package bytes through both the stream form and the file form, checks that the two
// agree exactly (values or errors) and returns the stream form's result.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kiv/package/application.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::package::test {

[[nodiscard]] inline std::expected<Application, PackageError> read_both(
    const std::vector<std::uint8_t>& bytes) {
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  auto from_stream = Application::read(stream);
  const testing::TempDir dir;
  testing::write_file(dir / "package.kivpkg", bytes);
  auto from_file = Application::read_file(dir / "package.kivpkg");
  EXPECT_EQ(from_stream.has_value(), from_file.has_value());
  if (from_stream && from_file) {
    EXPECT_EQ(*from_stream, *from_file);
  } else if (!from_stream && !from_file) {
    EXPECT_EQ(from_stream.error(), from_file.error());
  }
  return from_stream;
}

}  // namespace kiv::package::test
