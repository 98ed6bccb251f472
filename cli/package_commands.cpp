// kiv package show|validate|tile-image|build: inspect packages, extract tile images, and make
// packages from a JSON description (the same JSON that `show --json` prints).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "emulated_program_description.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/package_writer.hpp"

namespace kiv::cli {
namespace {

namespace pkg = kiv::package;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Base64 (RFC 4648, with padding) for segment data in JSON.

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kBase64Alphabet[(group >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

// The decoded bytes, or nothing when `text` is not canonical padded base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      std::size_t value = 0;
      if (c == '=' && last && k >= 2) {
        ++padding;
      } else {
        value = kBase64Alphabet.find(c);
        if (value == std::string_view::npos || padding > 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    // Bits below the last encoded byte must be zero, so every byte string has one encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      return std::nullopt;
    }
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------
// Model to JSON: keys are the model's field names, in the model's order.

template <typename T, typename F>
Json json_list(const std::vector<T>& items, F convert) {
  Json list = Json::array();
  for (const T& item : items) list.push_back(convert(item));
  return list;
}

Json json_u32_list(const std::vector<std::uint32_t>& values) {
  return json_list(values, [](std::uint32_t value) { return Json(value); });
}

Json to_json(const pkg::Segment& segment) {
  return Json{{"address", segment.address},
              {"memory_size", segment.memory_size},
              {"data", base64_encode(segment.data)},
              {"flags", segment.flags}};
}

Json to_json(const pkg::TileImage& tile) {
  return Json{{"physical_tile", tile.physical_tile},
              {"entry_point", tile.entry_point},
              {"command_address", tile.command_address},
              {"diagnostic_address", tile.diagnostic_address},
              {"segments", json_list(tile.segments, [](const auto& s) { return to_json(s); })}};
}

Json to_json(const pkg::RegionSlice& slice) {
  return Json{{"tile", slice.tile},
              {"tile_address", slice.tile_address},
              {"file_offset", slice.file_offset},
              {"size", slice.size}};
}

Json to_json(const pkg::Binding& binding) {
  return Json{{"name", binding.name},
              {"dtype", binding.dtype},
              {"shape", json_u32_list(binding.shape)},
              {"slices", json_list(binding.slices, [](const auto& s) { return to_json(s); })}};
}

Json to_json(const pkg::HostSlice& slice) {
  return Json{{"page", slice.page},
              {"page_offset", slice.page_offset},
              {"file_offset", slice.file_offset},
              {"size", slice.size}};
}

Json to_json(const pkg::HostCall& call) {
  const auto slice = [](const auto& s) { return to_json(s); };
  return Json{{"name", call.name},
              {"command", call.command},
              {"phases", call.phases},
              {"inputs", json_list(call.inputs, slice)},
              {"outputs", json_list(call.outputs, slice)},
              {"invocations", call.invocations},
              {"input_batch_ends", json_u32_list(call.input_batch_ends)},
              {"output_batch_ends", json_u32_list(call.output_batch_ends)}};
}

Json to_json(const pkg::HostExchange& exchange) {
  return Json{{"startup_mark", exchange.startup_mark},
              {"command_page", exchange.command_page},
              {"command_offset", exchange.command_offset},
              {"pages", json_list(exchange.pages,
                                  [](const pkg::HostPage& page) {
                                    return Json{{"index", page.index}, {"size", page.size}};
                                  })},
              {"attach_order", json_u32_list(exchange.attach_order)},
              {"calls", json_list(exchange.calls, [](const auto& call) { return to_json(call); })}};
}

Json to_json(const pkg::Application& application) {
  const auto binding = [](const auto& b) { return to_json(b); };
  return Json{
      {"compiler_version", application.compiler_version},
      {"tiles", json_list(application.tiles, [](const auto& tile) { return to_json(tile); })},
      {"inputs", json_list(application.inputs, binding)},
      {"outputs", json_list(application.outputs, binding)},
      {"weights", json_list(application.weights, binding)},
      {"host_exchange", to_json(application.host_exchange)},
      {"entry_points", json_list(application.entry_points,
                                 [](const pkg::EntryPoint& entry) {
                                   return Json{{"name", entry.name},
                                               {"command", entry.command},
                                               {"external_syncs", entry.external_syncs}};
                                 })},
      {"device_config_writes",
       json_list(application.device_config_writes, [](const pkg::DeviceConfigWrite& write) {
         return Json{{"offset", write.offset}, {"value", write.value}};
       })}};
}

// ---------------------------------------------------------------------------------------
// JSON description to model. Every key is optional (absent means the model's default);
// unknown keys and values of the wrong kind are errors that name where they are.

struct DescriptionError {
  std::string text;
};

// One JSON object of the description, with its location for error texts.
class Object {
 public:
  Object(const Json& value, std::string path, std::initializer_list<std::string_view> keys)
      : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) throw DescriptionError{fmt::format("{}: expected an object", where())};
    for (const auto& item : value_.items()) {
      if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
        throw DescriptionError{fmt::format("{}: unknown field \"{}\"", where(), item.key())};
      }
    }
  }

  const std::string& path() const { return path_; }
  bool has(std::string_view key) const { return value_.contains(key); }
  std::string child(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  template <typename T>
  void number(std::string_view key, T& into) const {
    if (!has(key)) return;
    const Json& item = value_.at(key);
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      throw DescriptionError{
          fmt::format("{}: expected an unsigned {}-bit integer", child(key), 8 * sizeof(T))};
    }
    into = static_cast<T>(item.get<std::uint64_t>());
  }

  void text(std::string_view key, std::string& into) const {
    if (!has(key)) return;
    const Json& item = value_.at(key);
    if (!item.is_string()) throw DescriptionError{fmt::format("{}: expected a string", child(key))};
    into = item.get<std::string>();
  }

  // Converts each element with `convert(element, element_path)`.
  template <typename T, typename F>
  void list(std::string_view key, std::vector<T>& into, F convert) const {
    if (!has(key)) return;
    const Json& item = value_.at(key);
    if (!item.is_array()) throw DescriptionError{fmt::format("{}: expected a list", child(key))};
    into.clear();
    for (std::size_t i = 0; i < item.size(); ++i) {
      into.push_back(convert(item[i], fmt::format("{}[{}]", child(key), i)));
    }
  }

  void u32_list(std::string_view key, std::vector<std::uint32_t>& into) const {
    list(key, into, [](const Json& item, const std::string& path) {
      if (!item.is_number_unsigned() ||
          item.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        throw DescriptionError{fmt::format("{}: expected an unsigned 32-bit integer", path)};
      }
      return item.get<std::uint32_t>();
    });
  }

  const Json& at(std::string_view key) const { return value_.at(key); }

 private:
  std::string where() const { return path_.empty() ? "description" : path_; }

  const Json& value_;
  std::string path_;
};

std::vector<std::uint8_t> read_binary_file(const std::filesystem::path& path,
                                           const std::string& field) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw DescriptionError{fmt::format("{}: cannot read {}: {}", field, path.string(),
                                       std::error_code(errno, std::system_category()).message())};
  }
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (in.bad()) throw DescriptionError{fmt::format("{}: cannot read {}", field, path.string())};
  return bytes;
}

// Segment data is inline base64 ("data") or the bytes of a file ("data_file", relative to
// the description's directory).
pkg::Segment segment_from_json(const Json& value, const std::string& path,
                               const std::filesystem::path& base_dir) {
  const Object o(value, path, {"address", "memory_size", "data", "data_file", "flags"});
  pkg::Segment segment;
  o.number("address", segment.address);
  o.number("memory_size", segment.memory_size);
  o.number("flags", segment.flags);
  if (o.has("data") && o.has("data_file")) {
    throw DescriptionError{fmt::format("{}: give either data or data_file, not both", path)};
  }
  if (o.has("data")) {
    std::string text;
    o.text("data", text);
    auto bytes = base64_decode(text);
    if (!bytes) throw DescriptionError{fmt::format("{}: not valid base64", o.child("data"))};
    segment.data = std::move(*bytes);
  } else if (o.has("data_file")) {
    std::string file;
    o.text("data_file", file);
    segment.data = read_binary_file(base_dir / file, o.child("data_file"));
  }
  return segment;
}

pkg::Binding binding_from_json(const Json& value, const std::string& path) {
  const Object o(value, path, {"name", "dtype", "shape", "slices"});
  pkg::Binding binding;
  o.text("name", binding.name);
  o.text("dtype", binding.dtype);
  o.u32_list("shape", binding.shape);
  o.list("slices", binding.slices, [](const Json& item, const std::string& item_path) {
    const Object s(item, item_path, {"tile", "tile_address", "file_offset", "size"});
    pkg::RegionSlice slice;
    s.number("tile", slice.tile);
    s.number("tile_address", slice.tile_address);
    s.number("file_offset", slice.file_offset);
    s.number("size", slice.size);
    return slice;
  });
  return binding;
}

pkg::HostSlice host_slice_from_json(const Json& value, const std::string& path) {
  const Object o(value, path, {"page", "page_offset", "file_offset", "size"});
  pkg::HostSlice slice;
  o.number("page", slice.page);
  o.number("page_offset", slice.page_offset);
  o.number("file_offset", slice.file_offset);
  o.number("size", slice.size);
  return slice;
}

pkg::HostCall host_call_from_json(const Json& value, const std::string& path) {
  const Object o(value, path,
                 {"name", "command", "phases", "inputs", "outputs", "invocations",
                  "input_batch_ends", "output_batch_ends"});
  pkg::HostCall call;
  o.text("name", call.name);
  o.number("command", call.command);
  o.number("phases", call.phases);
  o.list("inputs", call.inputs, host_slice_from_json);
  o.list("outputs", call.outputs, host_slice_from_json);
  o.number("invocations", call.invocations);
  o.u32_list("input_batch_ends", call.input_batch_ends);
  o.u32_list("output_batch_ends", call.output_batch_ends);
  return call;
}

pkg::HostExchange host_exchange_from_json(const Json& value, const std::string& path) {
  const Object o(
      value, path,
      {"startup_mark", "command_page", "command_offset", "pages", "attach_order", "calls"});
  pkg::HostExchange exchange;
  o.number("startup_mark", exchange.startup_mark);
  o.number("command_page", exchange.command_page);
  o.number("command_offset", exchange.command_offset);
  o.list("pages", exchange.pages, [](const Json& item, const std::string& item_path) {
    const Object p(item, item_path, {"index", "size"});
    pkg::HostPage page;
    p.number("index", page.index);
    p.number("size", page.size);
    return page;
  });
  o.u32_list("attach_order", exchange.attach_order);
  o.list("calls", exchange.calls, host_call_from_json);
  return exchange;
}

pkg::Application application_from_json(const Json& value, const std::filesystem::path& base_dir) {
  const Object o(value, "",
                 {"compiler_version", "tiles", "inputs", "outputs", "weights", "host_exchange",
                  "entry_points", "device_config_writes"});
  pkg::Application application;
  o.text("compiler_version", application.compiler_version);
  o.list("tiles", application.tiles, [&](const Json& item, const std::string& path) {
    const Object t(
        item, path,
        {"physical_tile", "entry_point", "command_address", "diagnostic_address", "segments"});
    pkg::TileImage tile;
    t.number("physical_tile", tile.physical_tile);
    t.number("entry_point", tile.entry_point);
    t.number("command_address", tile.command_address);
    t.number("diagnostic_address", tile.diagnostic_address);
    t.list("segments", tile.segments, [&](const Json& s, const std::string& s_path) {
      return segment_from_json(s, s_path, base_dir);
    });
    return tile;
  });
  o.list("inputs", application.inputs, binding_from_json);
  o.list("outputs", application.outputs, binding_from_json);
  o.list("weights", application.weights, binding_from_json);
  if (o.has("host_exchange")) {
    application.host_exchange =
        host_exchange_from_json(o.at("host_exchange"), o.child("host_exchange"));
  }
  o.list("entry_points", application.entry_points, [](const Json& item, const std::string& path) {
    const Object e(item, path, {"name", "command", "external_syncs"});
    pkg::EntryPoint entry;
    e.text("name", entry.name);
    e.number("command", entry.command);
    e.number("external_syncs", entry.external_syncs);
    return entry;
  });
  o.list("device_config_writes", application.device_config_writes,
         [](const Json& item, const std::string& path) {
           const Object w(item, path, {"offset", "value"});
           pkg::DeviceConfigWrite write;
           w.number("offset", write.offset);
           w.number("value", write.value);
           return write;
         });
  return application;
}

// ---------------------------------------------------------------------------------------
// Commands.

pkg::Application read_or_fail(const std::string& path) {
  auto application = pkg::Application::read_file(path);
  if (!application) fail(fmt::format("{}", application.error()));
  return std::move(*application);
}

void write_or_fail(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out)
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    fail(fmt::format("cannot write {}: {}", path,
                     std::error_code(errno, std::system_category()).message()));
  }
}

std::uint64_t data_bytes(const pkg::TileImage& tile) {
  std::uint64_t total = 0;
  for (const pkg::Segment& segment : tile.segments) total += segment.data.size();
  return total;
}

void print_bindings(const char* kind, const std::vector<pkg::Binding>& bindings) {
  for (const pkg::Binding& binding : bindings) {
    std::uint64_t bytes = 0;
    for (const pkg::RegionSlice& slice : binding.slices) bytes += slice.size;
    fmt::print("  {} {}: {} [{}], {} slice(s), {} bytes\n", kind, binding.name, binding.dtype,
               fmt::join(binding.shape, ", "), binding.slices.size(), bytes);
  }
}

void print_summary(const std::string& path, const pkg::Application& application) {
  fmt::print("package {}\n", path);
  fmt::print("compiler version: {}\n", application.compiler_version);
  fmt::print("header: schema version 3, target kiv21, tile memory 0x{:x}..0x{:x}\n",
             pkg::kTileMemoryStart, pkg::kTileMemoryEnd);
  std::uint64_t total = 0;
  for (const pkg::TileImage& tile : application.tiles) total += data_bytes(tile);
  fmt::print("tiles: {} ({} bytes of segment data)\n", application.tiles.size(), total);
  for (const pkg::TileImage& tile : application.tiles) {
    fmt::print("  tile {}: entry 0x{:x}, {} segment(s), {} bytes of data\n", tile.physical_tile,
               tile.entry_point, tile.segments.size(), data_bytes(tile));
    for (const pkg::Segment& segment : tile.segments) {
      fmt::print("    0x{:x}..0x{:x}: {} bytes of data, flags 0x{:x}\n", segment.address,
                 std::uint64_t{segment.address} + segment.memory_size, segment.data.size(),
                 segment.flags);
    }
  }
  fmt::print("bindings: {} input(s), {} output(s), {} weight(s)\n", application.inputs.size(),
             application.outputs.size(), application.weights.size());
  print_bindings("input", application.inputs);
  print_bindings("output", application.outputs);
  print_bindings("weight", application.weights);
  const pkg::HostExchange& exchange = application.host_exchange;
  fmt::print("host exchange: start-up mark {}, command word in page {} at offset {}\n",
             exchange.startup_mark, exchange.command_page, exchange.command_offset);
  for (const pkg::HostPage& page : exchange.pages) {
    fmt::print("  page {}: {} bytes\n", page.index, page.size);
  }
  fmt::print("  attach order: [{}]\n", fmt::join(exchange.attach_order, ", "));
  fmt::print("host calls: {}\n", exchange.calls.size());
  for (const pkg::HostCall& call : exchange.calls) {
    fmt::print(
        "  {}: command {}, {} phase(s), {} invocation(s), {} input slice(s), {} output "
        "slice(s)\n",
        call.name, call.command, call.phases, call.invocations, call.inputs.size(),
        call.outputs.size());
  }
  fmt::print("entry points: {}\n", application.entry_points.size());
  for (const pkg::EntryPoint& entry : application.entry_points) {
    fmt::print("  {}: command {}, {} external sync(s)\n", entry.name, entry.command,
               entry.external_syncs);
  }
  fmt::print("device configuration writes: {}\n", application.device_config_writes.size());
  for (const pkg::DeviceConfigWrite& write : application.device_config_writes) {
    fmt::print("  0x{:x} <- 0x{:x}\n", write.offset, write.value);
  }
  fmt::print("emulated tile program: {}\n", describe_emulated_program(application));
}

pkg::Application application_from_description(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    fail(fmt::format("{}: {}", path, std::error_code(errno, std::system_category()).message()));
  }
  Json description;
  try {
    description = Json::parse(in);
  } catch (const Json::exception& error) {
    fail(fmt::format("{}: not valid JSON: {}", path, error.what()));
  }
  // The emulated program is added once the package's own description is read.
  std::optional<Json> emulated_program;
  if (description.is_object() && description.contains("emulated_program")) {
    emulated_program = description.at("emulated_program");
    description.erase("emulated_program");
  }
  pkg::Application application;
  try {
    application = application_from_json(description, std::filesystem::path(path).parent_path());
  } catch (const DescriptionError& error) {
    fail(fmt::format("{}: {}", path, error.text));
  }
  if (emulated_program) {
    if (auto added = add_emulated_program(application, *emulated_program); !added) {
      fail(fmt::format("{}: {}", path, added.error()));
    }
  }
  return application;
}

struct PackageOptions {
  std::string file;
  bool json = false;
  std::uint32_t tile = 0;
  std::string output;
  LogOptions log;
};

}  // namespace

void add_package_commands(CLI::App& app) {
  auto* package = app.add_subcommand("package", "Inspect, check and build application packages");
  package->require_subcommand(1);
  const auto options = std::make_shared<PackageOptions>();

  auto* show = package->add_subcommand("show", "Print a package's contents");
  show->add_option("FILE", options->file, "Package file")->required();
  show->add_flag("--json", options->json, "Print the whole package as one JSON object");
  add_log_options(*show, options->log);
  show->callback([options] {
    const LogSession session(options->log);
    const pkg::Application application = read_or_fail(options->file);
    if (options->json) {
      fmt::print("{}\n", to_json(application).dump(2));
    } else {
      print_summary(options->file, application);
    }
  });

  auto* validate = package->add_subcommand("validate", "Check that a package reads and is valid");
  validate->add_option("FILE", options->file, "Package file")->required();
  add_log_options(*validate, options->log);
  validate->callback([options] {
    const LogSession session(options->log);
    const pkg::Application application = read_or_fail(options->file);
    fmt::print("{}: valid package, {} tile(s), {} binding(s), {} host call(s)\n", options->file,
               application.tiles.size(),
               application.inputs.size() + application.outputs.size() + application.weights.size(),
               application.host_exchange.calls.size());
  });

  auto* tile_image = package->add_subcommand("tile-image", "Write one tile's memory image");
  tile_image->add_option("FILE", options->file, "Package file")->required();
  tile_image->add_option("TILE", options->tile, "Physical tile number")->required();
  tile_image->add_option("-o,--output", options->output, "Output file (default: stdout)");
  add_log_options(*tile_image, options->log);
  tile_image->callback([options] {
    const LogSession session(options->log);
    const pkg::Application application = read_or_fail(options->file);
    const auto image = application.tile_image(options->tile);
    if (!image) fail(fmt::format("{}", image.error()));
    if (options->output.empty()) {
      if (std::fwrite(image->data(), 1, image->size(), stdout) != image->size() ||
          std::fflush(stdout) != 0) {
        fail(fmt::format("cannot write the image to standard output: {}",
                         std::error_code(errno, std::system_category()).message()));
      }
    } else {
      write_or_fail(options->output, *image);
    }
  });

  auto* build = package->add_subcommand(
      "build",
      "Make a package from a JSON description (the form `show --json` prints; an "
      "\"emulated_program\" adds a program for the emulated device to tile 0)");
  build->add_option("DESCRIPTION", options->file, "JSON description")->required();
  build->add_option("-o,--output", options->output, "Package file to write")->required();
  build->callback([options] {
    const pkg::Application application = application_from_description(options->file);
    if (auto valid = application.validate(); !valid) {
      fail(fmt::format("{}", valid.error()));
    }
    const auto bytes = pkg::write_package(application);
    if (!bytes) fail(fmt::format("{}", bytes.error()));
    write_or_fail(options->output, *bytes);
  });
}

}  // namespace kiv::cli
