// Package fixtures built in code: Application models and package file bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kiv/package/application.hpp"

namespace kiv::testing {

// Deterministic bytes that differ from seed to seed, for segment data whose placement a test
// checks.
std::vector<std::uint8_t> pattern_bytes(std::uint32_t seed, std::size_t size);

// One tile per entry of `image_sizes`, physical tiles 0, 1, 2..., each with one segment at
// `address` whose data is pattern_bytes(tile, size) and whose memory size is that size.
package::Application tiles_application(std::uint32_t address,
                                       std::span<const std::uint32_t> image_sizes);
// `tile_count` tiles of the same image size.
package::Application tiles_application(std::uint32_t tile_count, std::uint32_t address,
                                       std::uint32_t image_size);

// The root fields a package file must carry; tests change them to make incompatible files.
// An unset `target` leaves the pointer empty.
struct PackageHeader {
  std::uint32_t schema_version = 3;
  std::optional<std::string> target = "kiv21";
  std::uint32_t tile_memory_base = 0x4C000;
  std::uint32_t tile_memory_size = 0x9C000;
};

// Package file bytes of `application` written through the Cap'n Proto builder.
std::vector<std::uint8_t> package_bytes(const package::Application& application,
                                        const PackageHeader& header = {});

// A host call named `name` with the given slices, for tests of slice layouts.
inline package::HostCall host_call(std::vector<package::HostSlice> inputs,
                                   std::vector<package::HostSlice> outputs,
                                   std::string name = "add") {
  package::HostCall built;
  built.name = std::move(name);
  built.inputs = std::move(inputs);
  built.outputs = std::move(outputs);
  return built;
}

inline package::HostSlice slice(std::uint32_t page, std::uint64_t page_offset,
                                std::uint64_t file_offset, std::uint64_t size) {
  return package::HostSlice{page, page_offset, file_offset, size};
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);

}  // namespace kiv::testing
