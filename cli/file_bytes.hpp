// Reads a whole input file for a command, never more than its format allows.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "kiv/base/bounded_file.hpp"
#include "kiv/base/file_descriptor.hpp"
#include "kiv/base/read_file.hpp"

namespace kiv::cli {

// Ends the program for a failed read of `path`: "kiv: PATH: more than N bytes, the limit for
// <what>" for an input larger than `max_bytes`, else "kiv: PATH: <OS error>".
[[noreturn]] inline void fail_reading(const std::string& path, std::error_code error,
                                      std::uint64_t max_bytes, std::string_view what) {
  if (error == std::errc::file_too_large) {
    fail(fmt::format("{}: more than {} bytes, the limit for {}", path, max_bytes, what));
  }
  fail(fmt::format("{}: {}", path, error.message()));
}

// The file's bytes; on failure ends the program as fail_reading says.
inline std::vector<std::uint8_t> read_file_or_fail(const std::string& path, std::uint64_t max_bytes,
                                                   std::string_view what) {
  auto bytes = base::read_file(path, max_bytes);
  if (!bytes) fail_reading(path, bytes.error(), max_bytes, what);
  return std::move(*bytes);
}

// The same for `path`, or for "-" standard input, read from descriptor 0 where it stands (a
// socket, a file a shell read part of); a failure names it "standard input".
inline std::vector<std::uint8_t> read_input_or_fail(const std::string& path,
                                                    std::uint64_t max_bytes,
                                                    std::string_view what) {
  if (path != "-") return read_file_or_fail(path, max_bytes, what);
  const std::string name = "standard input";
  base::FileDescriptor copy(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) fail_reading(name, {errno, std::system_category()}, max_bytes, what);
  auto file = base::BoundedFile::adopt(std::move(copy), max_bytes);
  if (!file) fail_reading(name, file.error(), max_bytes, what);
  auto bytes = base::read_file(std::move(*file));
  if (!bytes) fail_reading(name, bytes.error(), max_bytes, what);
  return std::move(*bytes);
}

}  // namespace kiv::cli
