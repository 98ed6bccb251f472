// Reads a whole input file for a command, never more than its format allows.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "kiv/base/read_file.hpp"

namespace kiv::cli {

// The file's bytes. On failure prints "kiv: PATH: <OS error>", or for an input larger than
// `max_bytes` "kiv: PATH: more than N bytes, the limit for <what>", and ends the program.
inline std::vector<std::uint8_t> read_file_or_fail(const std::string& path, std::uint64_t max_bytes,
                                                   std::string_view what) {
  auto bytes = base::read_file(path, max_bytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::file_too_large) {
    fail(fmt::format("{}: more than {} bytes, the limit for {}", path, max_bytes, what));
  }
  fail(fmt::format("{}: {}", path, bytes.error().message()));
}

}  // namespace kiv::cli
