// Reads a whole input file for a command.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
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

// The bytes of `path` (a file, pipe or device), never more than `max_bytes`. On failure prints
// "kiv: PATH: <OS error>", or for an input larger than `max_bytes`
// "kiv: PATH: more than N bytes, the limit for <what>", and ends the program.
inline std::vector<std::uint8_t> read_file_or_fail(const std::string& path, std::uint64_t max_bytes,
                                                   std::string_view what) {
  const auto os_error = [&path](int number) {
    fail(fmt::format("{}: {}", path, std::error_code(number, std::system_category()).message()));
  };
  const auto too_large = [&] {
    fail(fmt::format("{}: more than {} bytes, the limit for {}", path, max_bytes, what));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) os_error(errno);
  if (S_ISDIR(status.st_mode)) os_error(EISDIR);
  if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    too_large();
  }
  std::vector<std::uint8_t> bytes;
  for (;;) {
    // One byte more than the ceiling tells an input at the ceiling from a longer one.
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(65536, max_bytes + 1 - bytes.size()));
    const std::size_t filled = bytes.size();
    bytes.resize(filled + room);
    const ssize_t count = ::read(fd, bytes.data() + filled, room);
    if (count < 0) {
      bytes.resize(filled);
      if (errno == EINTR) continue;
      os_error(errno);
    }
    bytes.resize(filled + static_cast<std::size_t>(count));
    if (count == 0) return bytes;
    if (bytes.size() > max_bytes) too_large();
  }
}

}  // namespace kiv::cli
