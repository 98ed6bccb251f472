// A regular file mapped read-only into memory for as long as the object lives.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace kiv::package {

class MappedFile {
 public:
  // Maps the regular file at `path`. `regular` is set to false (and an empty mapping
  // returned) when the path names something else, such as a pipe or a terminal.
  static std::expected<MappedFile, std::error_code> open(const std::filesystem::path& path,
                                                         bool& regular);

  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Page-aligned, so its words are aligned too.
  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kiv::package
