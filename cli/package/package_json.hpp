// The JSON `kiv package show --json` prints and `kiv package build` reads back: the package
// model's description (package/description) with what show adds around it:
//   "format_version": 1, "schema_version": 3, "target": "kiv21"   before the model's keys
//   "derived": {"calls": [{"name", "kind", "input_bytes", "output_bytes"}],
//               "emulated_program": null | {...}}                    after them
// Build checks the header keys and ignores "derived", which follows from the rest; so a
// package built from show's JSON is the package shown, byte for byte.
#pragma once

#include <expected>
#include <string>

#include "kiv/package/application.hpp"
#include "kiv/package/description.hpp"

namespace kiv::cli {

inline constexpr int kPackageJsonFormat = 1;

enum class SegmentData {
  included,  // "data": base64 text
  left_out,  // "data_bytes": the count instead; build refuses a segment whose count is not 0
};

package::Json package_json(const package::Application& application, SegmentData data);

// Removes from `description` the keys package_json() adds around the model, after checking
// them: a format, schema version or target this program does not write, and a segment whose
// data was left out, are refused with the text saying where.
[[nodiscard]] std::expected<void, std::string> take_show_keys(package::Json& description);

}  // namespace kiv::cli
