// The text `kiv package show` prints: the header, the host calls first, then the tiles, folded
// so that a package of 2048 tiles with the same layout takes a line, not thousands.
#pragma once

#include <cstdint>
#include <string>

#include "kiv/package/application.hpp"

namespace kiv::cli {

// The header every package this program reads and writes carries.
inline constexpr std::uint32_t kPackageSchemaVersion = 3;
inline constexpr const char* kPackageTarget = "kiv21";

// "200 bytes", "620 KiB", "1.5 MiB": a size as a person reads it.
std::string human_size(std::uint64_t bytes);

enum class TileListing {
  folded,  // consecutive tiles with the same layout share a line ("tiles 1-2047: ...")
  every,   // each tile with each of its segments
};

// The summary of the package read from `path`.
std::string package_summary(const std::string& path, const package::Application& application,
                            TileListing tiles);

}  // namespace kiv::cli
