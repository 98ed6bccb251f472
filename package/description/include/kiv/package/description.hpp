// The JSON description of a package: the form `kiv package show --json` prints and
// `kiv package build` reads. Keys are the model's field names in the model's order; segment
// data is base64 text ("data"), or the bytes of a file ("data_file") when read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/package/application.hpp"

namespace kiv::package {

using Json = nlohmann::ordered_json;

// Why a description gives no application. The text says where, as a path of keys and list
// indices ("tiles[0].physical_tile: expected an unsigned 32-bit integer").
struct DescriptionError {
  std::string message;
  friend bool operator==(const DescriptionError&, const DescriptionError&) = default;
};

// The bytes a segment's "data_file" names, or why they cannot be had.
using DataFileReader =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::string& name)>;

// The most bytes a segment can hold: the whole tile memory.
inline constexpr std::uint64_t kMaxSegmentBytes = kTileMemoryEnd - kTileMemoryStart;
// The largest description the tools read: a package of the largest size, with its data a
// third larger in base64, and as much again for the JSON around it.
inline constexpr std::uint64_t kMaxDescriptionBytes = 2 * kMaxPackageBytes;

// Reads data files by their name relative to `directory`, each at most kMaxSegmentBytes.
[[nodiscard]] DataFileReader data_files_in(std::filesystem::path directory);

// The whole model as JSON, every key present.
[[nodiscard]] Json application_to_json(const Application& application);

// The application a description describes. Every key is optional (absent means the model's
// default); unknown keys and values of the wrong kind are errors. The result is not
// validated.
[[nodiscard]] std::expected<Application, DescriptionError> application_from_json(
    const Json& description, const DataFileReader& read_data_file);

// The same for description text, which must be one JSON value.
[[nodiscard]] std::expected<Application, DescriptionError> application_from_description(
    std::string_view text, const DataFileReader& read_data_file);

}  // namespace kiv::package
