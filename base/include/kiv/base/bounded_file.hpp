// A file (or pipe, or device) read in pieces, never more than a given ceiling.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "kiv/base/export.hpp"
#include "kiv/base/file_descriptor.hpp"

namespace kiv::base {

class KIV_EXPORT BoundedFile {
 public:
  // `path` opened for reading. Fails with the operating system's error, with EISDIR for a
  // directory, and with EFBIG (std::errc::file_too_large) for a regular file larger than
  // `max_bytes`, before anything is read.
  [[nodiscard]] static std::expected<BoundedFile, std::error_code> open(
      const std::filesystem::path& path, std::uint64_t max_bytes);
  // The same for `file`, already open for reading, read from where it stands (standard input a
  // shell handed over part read, a socket): a regular file's size is what is left of it.
  [[nodiscard]] static std::expected<BoundedFile, std::error_code> adopt(FileDescriptor file,
                                                                         std::uint64_t max_bytes);

  // The size of a regular file (what is left of it); 0 for anything else.
  std::uint64_t regular_size() const { return regular_size_; }

  // Reads the next bytes into `buffer`, at most its size: how many, 0 at the end. Fails with the
  // operating system's error, and with EFBIG as soon as more than `max_bytes` have arrived.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer);

 private:
  BoundedFile(FileDescriptor file, std::uint64_t max_bytes, std::uint64_t regular_size)
      : file_(std::move(file)), max_bytes_(max_bytes), regular_size_(regular_size) {}

  FileDescriptor file_;
  std::uint64_t max_bytes_;
  std::uint64_t regular_size_;
  std::uint64_t read_bytes_ = 0;
};

}  // namespace kiv::base
