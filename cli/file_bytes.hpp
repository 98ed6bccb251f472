// Reads a whole input file for a command.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"

namespace kiv::cli {

// The file's bytes; on failure prints "kiv: PATH: <OS error>" and ends the program.
inline std::vector<std::uint8_t> read_file_or_fail(const std::string& path) {
  const auto os_error = [&path] {
    return fmt::format("{}: {}", path, std::error_code(errno, std::system_category()).message());
  };
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) fail(os_error());
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (const std::size_t count = std::fread(chunk, 1, sizeof chunk, file)) {
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  if (std::ferror(file) != 0) {
    const std::string error = os_error();
    std::fclose(file);
    fail(error);
  }
  std::fclose(file);
  return bytes;
}

}  // namespace kiv::cli
