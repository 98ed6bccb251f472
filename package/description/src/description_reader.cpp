// JSON description to model. Every key is optional (absent means the model's default);
// unknown keys and values of the wrong kind are errors that name where they are.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base64.hpp"
#include "kiv/base/read_file.hpp"
#include "kiv/base/try.hpp"
#include "kiv/package/description.hpp"

namespace kiv::package {
namespace {

// Every converter below shares this error type, so a failure deep in a nested list can travel up
// to application_from_json as it is; its text already holds the full path.
template <typename T>
using Result = std::expected<T, DescriptionError>;

// std::unexpected converts to a Result of whatever value type the caller returns, so this one
// helper serves Result<void>, Result<Object> and the model types alike.
[[nodiscard]] std::unexpected<DescriptionError> error(std::string message) {
  return std::unexpected(DescriptionError{std::move(message)});
}

// One JSON object of the description, with its location for error texts.
class Object {
 public:
  // The object `value` at `path`, whose keys must all be among `keys`.
  [[nodiscard]] static Result<Object> open(const Json& value, std::string path,
                                           std::initializer_list<std::string_view> keys) {
    // Built before the checks so that where() can word both errors below.
    const Object object(value, std::move(path));
    // This has to come before the key loop: an empty list has no items and would pass the loop as
    // if it were an object without fields.
    if (!value.is_object()) return error(fmt::format("{}: expected an object", object.where()));
    // Keys are checked before the caller converts a value, so for {"physical_tile": -1, "bogus":
    // 2} the unknown field is what gets reported.
    for (const auto& item : value.items()) {
      if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
        return error(fmt::format("{}: unknown field \"{}\"", object.where(), item.key()));
      }
    }
    return object;
  }

  // A key that is present with a null value counts as present, so null fails as the wrong kind
  // instead of selecting the default.
  bool has(std::string_view key) const { return value_.contains(key); }
  // Throws when the key is absent, and the try block in application_from_description covers only
  // parsing, so call has() first.
  const Json& at(std::string_view key) const { return value_.at(key); }
  // The root's path is empty, which keeps a leading dot out of top-level names: "tiles" at the
  // root, but "tiles[0].segments" for the key "segments" of the object at "tiles[0]".
  std::string child(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  // An absent key leaves `into` untouched, which is how the model's defaults survive. T is deduced
  // from the field, so the field's width in the model sets the accepted range.
  template <typename T>
  [[nodiscard]] Result<void> number(std::string_view key, T& into) const {
    if (!has(key)) return {};
    into = KIV_TRY(unsigned_number<T>(at(key), child(key)));
    return {};
  }

  [[nodiscard]] Result<void> text(std::string_view key, std::string& into) const {
    if (!has(key)) return {};
    const Json& item = at(key);
    if (!item.is_string()) return error(fmt::format("{}: expected a string", child(key)));
    into = item.get<std::string>();
    return {};
  }

  // Converts each element with `convert(element, element_path)`, which returns a Result.
  template <typename T, typename F>
  [[nodiscard]] Result<void> list(std::string_view key, std::vector<T>& into, F convert) const {
    if (!has(key)) return {};
    const Json& item = at(key);
    if (!item.is_array()) return error(fmt::format("{}: expected a list", child(key)));
    // Cleared only once the value is known to be a list. After a failing element `into` holds the
    // elements before it, but callers return the error and drop the half-filled model.
    into.clear();
    for (std::size_t i = 0; i < item.size(); ++i) {
      // The first failing element ends the conversion. Element 1 of "segments" under "tiles[0]"
      // gets the path "tiles[0].segments[1]", and nested converters extend that path further.
      into.push_back(KIV_TRY(convert(item[i], fmt::format("{}[{}]", child(key), i))));
    }
    return {};
  }

  [[nodiscard]] Result<void> u32_list(std::string_view key,
                                      std::vector<std::uint32_t>& into) const {
    return list(key, into, [](const Json& item, const std::string& path) {
      return unsigned_number<std::uint32_t>(item, path);
    });
  }

 private:
  // Checks nothing itself; it is private so that other code gets an Object only through open(),
  // after the kind and the keys were checked.
  Object(const Json& value, std::string path) : value_(value), path_(std::move(path)) {}
  // Names the root "description" in errors about the object itself. child() uses path_ directly,
  // so errors about a root field start with the field's own name.
  std::string where() const { return path_.empty() ? "description" : path_; }

  // The parser stores -1 as signed, and 1.5 and 18446744073709551616 as floating point, so all
  // three fail the first test. The range is compared in 64 bits before the cast: for a 32-bit T,
  // 4294967296 exceeds 4294967295 and is refused, where a bare cast would turn it into 0.
  template <typename T>
  [[nodiscard]] static Result<T> unsigned_number(const Json& item, const std::string& path) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      return error(fmt::format("{}: expected an unsigned {}-bit integer", path, 8 * sizeof(T)));
    }
    return static_cast<T>(item.get<std::uint64_t>());
  }

  // Refers into the caller's Json, so an Object must not outlive the document it was opened on.
  // The converters keep theirs only as locals and copy values into the model.
  const Json& value_;
  std::string path_;
};

// Segment data is inline base64 ("data") or the bytes of a file ("data_file").
[[nodiscard]] Result<Segment> segment_from_json(const Json& value, const std::string& path,
                                                const DataFileReader& read_data_file) {
  const Object o =
      KIV_TRY(Object::open(value, path, {"address", "memory_size", "data", "data_file", "flags"}));
  Segment segment;
  KIV_TRY(o.number("address", segment.address));
  KIV_TRY(o.number("memory_size", segment.memory_size));
  KIV_TRY(o.number("flags", segment.flags));
  // The presence of both keys is the error, whatever they hold. With neither key, the segment
  // keeps its empty data, and memory_size is not consulted.
  if (o.has("data") && o.has("data_file")) {
    return error(fmt::format("{}: give either data or data_file, not both", path));
  }
  if (o.has("data")) {
    std::string text;
    KIV_TRY(o.text("data", text));
    auto bytes = base64_decode(text);
    if (!bytes) return error(fmt::format("{}: not valid base64", o.child("data")));
    segment.data = std::move(*bytes);
  } else if (o.has("data_file")) {
    std::string file;
    KIV_TRY(o.text("data_file", file));
    // How the name is resolved is up to the callback. Its error text is put behind the field's
    // path, as in "tiles[0].segments[0].data_file: no file missing".
    auto bytes = read_data_file(file);
    if (!bytes) return error(fmt::format("{}: {}", o.child("data_file"), bytes.error()));
    segment.data = std::move(*bytes);
  }
  return segment;
}

// Like the other converters, this checks only kinds, widths and key names. Rules between values,
// such as segments lying inside tile memory, belong to Application::validate(), which is not
// called here.
[[nodiscard]] Result<TileImage> tile_from_json(const Json& value, const std::string& path,
                                               const DataFileReader& read_data_file) {
  const Object o = KIV_TRY(Object::open(
      value, path,
      {"physical_tile", "entry_point", "command_address", "diagnostic_address", "segments"}));
  TileImage tile;
  KIV_TRY(o.number("physical_tile", tile.physical_tile));
  KIV_TRY(o.number("entry_point", tile.entry_point));
  KIV_TRY(o.number("command_address", tile.command_address));
  KIV_TRY(o.number("diagnostic_address", tile.diagnostic_address));
  // list() runs the lambda before it returns, so capturing the data reader by reference does not
  // outlast the reference.
  KIV_TRY(o.list("segments", tile.segments, [&](const Json& item, const std::string& item_path) {
    return segment_from_json(item, item_path, read_data_file);
  }));
  return tile;
}

// The field types give the limits: tile and tile_address stop at 32 bits, while file_offset and
// size take the full 64-bit range.
[[nodiscard]] Result<RegionSlice> region_slice_from_json(const Json& value,
                                                         const std::string& path) {
  const Object o =
      KIV_TRY(Object::open(value, path, {"tile", "tile_address", "file_offset", "size"}));
  RegionSlice slice;
  KIV_TRY(o.number("tile", slice.tile));
  KIV_TRY(o.number("tile_address", slice.tile_address));
  KIV_TRY(o.number("file_offset", slice.file_offset));
  KIV_TRY(o.number("size", slice.size));
  return slice;
}

// Fields are converted in the order of these calls, not in the order of the JSON text, so with
// both a bad shape and a bad slice the shape is reported.
[[nodiscard]] Result<Binding> binding_from_json(const Json& value, const std::string& path) {
  const Object o = KIV_TRY(Object::open(value, path, {"name", "dtype", "shape", "slices"}));
  Binding binding;
  KIV_TRY(o.text("name", binding.name));
  KIV_TRY(o.text("dtype", binding.dtype));
  KIV_TRY(o.u32_list("shape", binding.shape));
  KIV_TRY(o.list("slices", binding.slices, region_slice_from_json));
  return binding;
}

// Serves both the inputs and the outputs of a call; the path passed in tells them apart in errors.
[[nodiscard]] Result<HostSlice> host_slice_from_json(const Json& value, const std::string& path) {
  const Object o =
      KIV_TRY(Object::open(value, path, {"page", "page_offset", "file_offset", "size"}));
  HostSlice slice;
  KIV_TRY(o.number("page", slice.page));
  KIV_TRY(o.number("page_offset", slice.page_offset));
  KIV_TRY(o.number("file_offset", slice.file_offset));
  KIV_TRY(o.number("size", slice.size));
  return slice;
}

// An absent "invocations" leaves 1, while absent numbers elsewhere in the call leave 0. The batch
// ends are taken as given, without comparing them with the slice lists.
[[nodiscard]] Result<HostCall> host_call_from_json(const Json& value, const std::string& path) {
  const Object o = KIV_TRY(Object::open(value, path,
                                        {"name", "command", "phases", "inputs", "outputs",
                                         "invocations", "input_batch_ends", "output_batch_ends"}));
  HostCall call;
  KIV_TRY(o.text("name", call.name));
  KIV_TRY(o.number("command", call.command));
  KIV_TRY(o.number("phases", call.phases));
  KIV_TRY(o.list("inputs", call.inputs, host_slice_from_json));
  KIV_TRY(o.list("outputs", call.outputs, host_slice_from_json));
  KIV_TRY(o.number("invocations", call.invocations));
  KIV_TRY(o.u32_list("input_batch_ends", call.input_batch_ends));
  KIV_TRY(o.u32_list("output_batch_ends", call.output_batch_ends));
  return call;
}

[[nodiscard]] Result<HostPage> host_page_from_json(const Json& value, const std::string& path) {
  const Object o = KIV_TRY(Object::open(value, path, {"index", "size"}));
  HostPage page;
  KIV_TRY(o.number("index", page.index));
  KIV_TRY(o.number("size", page.size));
  return page;
}

[[nodiscard]] Result<HostExchange> host_exchange_from_json(const Json& value,
                                                           const std::string& path) {
  const Object o = KIV_TRY(Object::open(
      value, path,
      {"startup_mark", "command_page", "command_offset", "pages", "attach_order", "calls"}));
  HostExchange exchange;
  KIV_TRY(o.number("startup_mark", exchange.startup_mark));
  KIV_TRY(o.number("command_page", exchange.command_page));
  KIV_TRY(o.number("command_offset", exchange.command_offset));
  KIV_TRY(o.list("pages", exchange.pages, host_page_from_json));
  KIV_TRY(o.u32_list("attach_order", exchange.attach_order));
  KIV_TRY(o.list("calls", exchange.calls, host_call_from_json));
  return exchange;
}

[[nodiscard]] Result<EntryPoint> entry_point_from_json(const Json& value, const std::string& path) {
  const Object o = KIV_TRY(Object::open(value, path, {"name", "command", "external_syncs"}));
  EntryPoint entry;
  KIV_TRY(o.text("name", entry.name));
  KIV_TRY(o.number("command", entry.command));
  KIV_TRY(o.number("external_syncs", entry.external_syncs));
  return entry;
}

[[nodiscard]] Result<DeviceConfigWrite> config_write_from_json(const Json& value,
                                                               const std::string& path) {
  const Object o = KIV_TRY(Object::open(value, path, {"offset", "value"}));
  DeviceConfigWrite write;
  KIV_TRY(o.number("offset", write.offset));
  KIV_TRY(o.number("value", write.value));
  return write;
}

}  // namespace

// The returned callable owns the directory, so it can be kept after the caller's path is gone.
DataFileReader data_files_in(std::filesystem::path directory) {
  return [directory = std::move(directory)](
             const std::string& name) -> std::expected<std::vector<std::uint8_t>, std::string> {
    const std::filesystem::path path = directory / name;
    // The limit bounds how much one data file can bring into memory, since a segment cannot hold
    // more than tile memory.
    auto bytes = base::read_file(path, kMaxSegmentBytes);
    if (bytes) return std::move(*bytes);
    // Reported separately because the error code's own message would not tell the user what the
    // limit is.
    if (bytes.error() == std::errc::file_too_large) {
      return std::unexpected(
          fmt::format("cannot read {}: more than {} bytes, the size of tile memory", path.string(),
                      kMaxSegmentBytes));
    }
    return std::unexpected(
        fmt::format("cannot read {}: {}", path.string(), bytes.error().message()));
  };
}

std::expected<Application, DescriptionError> application_from_json(
    const Json& description, const DataFileReader& read_data_file) {
  const Object o =
      KIV_TRY(Object::open(description, "",
                           {"compiler_version", "tiles", "inputs", "outputs", "weights",
                            "host_exchange", "entry_points", "device_config_writes"}));
  Application application;
  KIV_TRY(o.text("compiler_version", application.compiler_version));
  KIV_TRY(o.list("tiles", application.tiles, [&](const Json& item, const std::string& path) {
    return tile_from_json(item, path, read_data_file);
  }));
  KIV_TRY(o.list("inputs", application.inputs, binding_from_json));
  KIV_TRY(o.list("outputs", application.outputs, binding_from_json));
  KIV_TRY(o.list("weights", application.weights, binding_from_json));
  // The one nested object that is not in a list, so its presence is tested here. Without the key
  // the default HostExchange stays, and an empty object gives the same result.
  if (o.has("host_exchange")) {
    application.host_exchange =
        KIV_TRY(host_exchange_from_json(o.at("host_exchange"), o.child("host_exchange")));
  }
  KIV_TRY(o.list("entry_points", application.entry_points, entry_point_from_json));
  KIV_TRY(o.list("device_config_writes", application.device_config_writes, config_write_from_json));
  return application;
}

std::expected<Application, DescriptionError> application_from_description(
    std::string_view text, const DataFileReader& read_data_file) {
  // The parser reports malformed text by throwing; that ends here, at the library's edge.
  Json description;
  // Only the parse needs the try block; the conversion after it reports its errors as return
  // values.
  try {
    description = Json::parse(text);
  } catch (const Json::exception& parse_error) {
    return error(fmt::format("not valid JSON: {}", parse_error.what()));
  }
  return application_from_json(description, read_data_file);
}

}  // namespace kiv::package
