/*
 * Converts between an application and the JSON that `show --json` prints and `build` reads.
 * package_json() surrounds the package model with identifying keys and derived facts, and
 * take_show_keys() removes them again so that only the model is left to parse. The two directions
 * must change together: a key added on the way out has to be taken out on the way in. The same
 * holds for "data_bytes", which stands in for a segment's data when that is left out.
 */
#include "package/package_json.hpp"

#include <fmt/format.h>

#include "kiv/package/host_call_slices.hpp"
#include "package/emulated_program_description.hpp"
#include "package/package_summary.hpp"

namespace kiv::cli {
namespace {

namespace pkg = kiv::package;
using pkg::Json;

// These facts are for readers only: take_show_keys() drops them, so editing them in a description
// has no effect on the package built.
Json derived_json(const pkg::Application& application) {
  Json calls = Json::array();
  for (const pkg::HostCall& call : application.host_exchange.calls) {
    // A validated package's images always have a length.
    calls.push_back({{"name", call.name},
                     {"kind", pkg::host_call_reuses_storage(call) ? "streaming" : "ordinary"},
                     {"input_bytes", pkg::host_input_length(call).value_or(0)},
                     {"output_bytes", pkg::host_output_length(call).value_or(0)}});
  }
  // Reported here and not as a top-level "emulated_program", which `build` would take as an order
  // to add one. The program's bytes are already among tile 0's segments.
  return Json{{"calls", std::move(calls)},
              {"emulated_program", emulated_program_json(application)}};
}

// Each segment's "data" becomes "data_bytes", in its place.
void leave_out_data(Json& model, const pkg::Application& application) {
  // The indices pair the model's tiles and segments with the application's, so both must have the
  // same order and count.
  for (std::size_t t = 0; t < application.tiles.size(); ++t) {
    const auto& segments = application.tiles[t].segments;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      Json& segment = model["tiles"][t]["segments"][s];
      // Rebuilt key by key, since erasing "data" and adding "data_bytes" would move the new key to
      // the end of the object.
      Json replaced;
      for (auto& [key, value] : segment.items()) {
        if (key == "data") {
          // The count comes from the application's bytes, not from the length of their JSON form.
          replaced["data_bytes"] = segments[s].data.size();
        } else {
          replaced[key] = std::move(value);
        }
      }
      segment = std::move(replaced);
    }
  }
}

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// Refuses a segment whose data was left out and not given again; drops "data_bytes" from the
// others.
std::expected<void, std::string> take_data_bytes(Json& description) {
  // Values of the wrong shape are passed over here without an error, to be judged when the model
  // itself is parsed.
  if (!description.contains("tiles") || !description["tiles"].is_array()) return {};
  Json& tiles = description["tiles"];
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (!tiles[t].is_object() || !tiles[t].contains("segments") ||
        !tiles[t]["segments"].is_array()) {
      continue;
    }
    Json& segments = tiles[t]["segments"];
    for (std::size_t s = 0; s < segments.size(); ++s) {
      Json& segment = segments[s];
      if (!segment.is_object() || !segment.contains("data_bytes")) continue;
      // A segment without data lost nothing.
      const bool left_out = segment["data_bytes"] != 0;
      // With "data_bytes" 16 and no data the segment is refused; with 16 and "data" the number is
      // dropped without being compared; with 0 the segment passes even without data.
      if (left_out && !segment.contains("data") && !segment.contains("data_file")) {
        return refuse(fmt::format(
            "tiles[{}].segments[{}]: its data was left out (show --no-data); give \"data\" or "
            "\"data_file\"",
            t, s));
      }
      segment.erase("data_bytes");
    }
  }
  return {};
}

}  // namespace

Json package_json(const pkg::Application& application, SegmentData data) {
  Json model = pkg::application_to_json(application);
  if (data == SegmentData::left_out) leave_out_data(model, application);
  Json json{{"format_version", kPackageJsonFormat},
            {"schema_version", kPackageSchemaVersion},
            {"target", kPackageTarget}};
  for (auto& [key, value] : model.items()) json[key] = std::move(value);
  json["derived"] = derived_json(application);
  return json;
}

// Each key may be absent, so a description written by hand needs none of them, but one that is
// present must match. A refusal can leave the earlier keys already removed.
std::expected<void, std::string> take_show_keys(Json& description) {
  if (!description.is_object()) return {};
  if (description.contains("format_version")) {
    if (description["format_version"] != kPackageJsonFormat) {
      return refuse(fmt::format("format_version: kiv reads format {}", kPackageJsonFormat));
    }
    description.erase("format_version");
  }
  if (description.contains("schema_version")) {
    if (description["schema_version"] != kPackageSchemaVersion) {
      return refuse(
          fmt::format("schema_version: kiv writes schema version {}", kPackageSchemaVersion));
    }
    description.erase("schema_version");
  }
  if (description.contains("target")) {
    if (description["target"] != kPackageTarget) {
      return refuse(fmt::format("target: kiv writes packages for {}", kPackageTarget));
    }
    description.erase("target");
  }
  // What show derives from the package is made again from the package built.
  description.erase("derived");
  return take_data_bytes(description);
}

}  // namespace kiv::cli
