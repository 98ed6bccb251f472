// A regular file mapped read-only into memory for as long as the object lives.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "kiv/base/memory_mapping.hpp"

namespace kiv::package {

class MappedFile {
 public:
  // Maps the first `max_bytes` of the regular file at `path` (all of it when shorter).
  // `regular` is set to false (and an empty mapping returned) when the path names something
  // else, such as a pipe or a terminal.
  [[nodiscard]] static std::expected<MappedFile, std::error_code> open(
      const std::filesystem::path& path, std::size_t max_bytes, bool& regular);

  // Page-aligned, so its words are aligned too.
  std::span<const std::byte> bytes() const { return {mapping_.data(), mapping_.size()}; }

 private:
  explicit MappedFile(base::MemoryMapping mapping) : mapping_(std::move(mapping)) {}

  base::MemoryMapping mapping_;
};

}  // namespace kiv::package
