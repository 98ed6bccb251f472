// Reads a whole file (or pipe, or device) into memory, never more than a given ceiling.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kiv/base/bounded_file.hpp"
#include "kiv/base/export.hpp"

namespace kiv::base {

// The bytes of `path`, read to its end. Fails with the operating system's error, with EISDIR
// for a directory, and with EFBIG (std::errc::file_too_large) as soon as the input turns
// out to hold more than `max_bytes`: a regular file by its size before anything is read,
// anything else once more than `max_bytes` have arrived; with ENOMEM for one that memory
// cannot hold.
[[nodiscard]] KIV_EXPORT std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);
// The same for a file already open (BoundedFile::adopt), read from where it stands.
[[nodiscard]] KIV_EXPORT std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    BoundedFile file);

}  // namespace kiv::base
