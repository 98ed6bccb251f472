/*
 * Turns a JSON list of calls into a program for the emulated device, and reads such a program back
 * out of an application to report it. On the way in, the JSON is checked and its names are
 * resolved against the host exchange; the result is encoded, parsed again as a test and put into
 * tile 0. A refusal travels up as text through KIV_TRY, and the application is changed only in the
 * last step, so a refused description leaves it as it was. On the way out, the text and the JSON
 * report start from the same carried_program(), so they agree on what the tile holds.
 */
#include "package/emulated_program_description.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "kiv/emulator/tile_program.hpp"

namespace kiv::cli {
namespace {

namespace emu = kiv::emulator;
using Json = nlohmann::ordered_json;

// Starts the path in each refusal; nested places extend it, as in
// "emulated_program.calls[2].name".
constexpr const char* kWhere = "emulated_program";

// Returning the unexpected value alone lets functions with different result types share this
// helper.
std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// The unsigned 32-bit number at `key` of `object`, `fallback` when absent.
std::expected<std::uint32_t, std::string> u32_field(const Json& object, const char* key,
                                                    const std::string& where,
                                                    std::uint32_t fallback) {
  // Only an absent key takes the fallback; a key given as null goes on to the type check and is
  // refused.
  if (!object.contains(key)) return fallback;
  const Json& value = object.at(key);
  // The type is tested before get(), which throws on a string. Negative and fractional numbers are
  // not unsigned to the parser, so they stop here too. The range is compared in 64 bits, before
  // narrowing: 4294967295 passes, 4294967296 is refused.
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(fmt::format("{}.{}: expected an unsigned 32-bit integer", where, key));
  }
  return value.get<std::uint32_t>();
}

// A misspelt optional key such as "end_after_call" would otherwise be ignored and its default used
// unnoticed. Success also proves that the value is an object, which the callers' contains() and
// at() rely on.
std::expected<void, std::string> known_keys(const Json& object, const std::string& where,
                                            std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return refuse(fmt::format("{}: expected an object", where));
  for (const auto& item : object.items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
      return refuse(fmt::format("{}: unknown field \"{}\"", where, item.key()));
    }
  }
  return {};
}

// The braces fill ProgramSlice by position, so this order must follow its members. Slices keep
// their order and number, as program_call() copies the batch ends beside them unchanged.
std::vector<emu::ProgramSlice> program_slices(const std::vector<package::HostSlice>& slices) {
  std::vector<emu::ProgramSlice> result;
  for (const package::HostSlice& slice : slices) {
    result.push_back({slice.page, slice.page_offset, slice.file_offset, slice.size});
  }
  return result;
}

// The program call for one entry of "calls": the named host call's tables with the entry's
// operation and key.
std::expected<emu::ProgramCall, std::string> program_call(const package::HostExchange& exchange,
                                                          const Json& entry,
                                                          const std::string& where) {
  KIV_TRY(known_keys(entry, where, {"name", "operation", "key"}));
  if (!entry.contains("name") || !entry.at("name").is_string()) {
    return refuse(fmt::format("{}.name: expected a string", where));
  }
  const std::string name = entry.at("name").get<std::string>();
  // Should two host calls share a name, the first one is taken.
  const auto host_call = std::ranges::find(exchange.calls, name, &package::HostCall::name);
  if (host_call == exchange.calls.end()) {
    return refuse(fmt::format("{}.name: no host call is named \"{}\"", where, name));
  }
  // The type is asked before get(), which would throw on a number; an absent or non-string
  // operation goes through the same lookup as any other text.
  const std::string operation_text =
      entry.contains("operation") && entry.at("operation").is_string()
          ? entry.at("operation").get<std::string>()
          : std::string();
  const std::optional<emu::Operation> operation = emu::operation_named(operation_text);
  if (!operation) {
    return refuse(fmt::format(
        "{}.operation: expected one of xor_position, checksum, running_xor, even_bytes", where));
  }
  const std::uint32_t key = KIV_TRY(u32_field(entry, "key", where, 0));
  emu::ProgramCall call;
  call.command = host_call->command;
  call.phases = host_call->phases;
  call.operation = *operation;
  call.key = key;
  call.inputs = program_slices(host_call->inputs);
  call.outputs = program_slices(host_call->outputs);
  call.input_batch_ends = host_call->input_batch_ends;
  call.output_batch_ends = host_call->output_batch_ends;
  return call;
}

std::expected<emu::TileProgram, std::string> tile_program(const package::HostExchange& exchange,
                                                          const Json& description) {
  KIV_TRY(known_keys(description, kWhere, {"end_after_calls", "calls"}));
  emu::TileProgram program;
  program.command_page = exchange.command_page;
  program.command_offset = exchange.command_offset;
  program.end_after_calls = KIV_TRY(u32_field(description, "end_after_calls", kWhere, 0));
  // Pages are added in attach order, not in the order of exchange.pages: an attach order of 2, 0
  // gives page 2 first. A page the attach order does not name stays out of the program.
  for (const std::uint32_t index : exchange.attach_order) {
    const auto page = std::ranges::find(exchange.pages, index, &package::HostPage::index);
    if (page == exchange.pages.end()) {
      return refuse(
          fmt::format("{}: the attach order names page {}, which is missing", kWhere, index));
    }
    // Makes the cast below lossless; a page of exactly 4 GiB is already one byte too large.
    if (page->size > std::numeric_limits<std::uint32_t>::max()) {
      return refuse(fmt::format("{}: page {} has more bytes than a buffer attachment carries",
                                kWhere, index));
    }
    program.pages.push_back({index, static_cast<std::uint32_t>(page->size)});
  }
  // Without "calls" the program is built with an empty list, and the emulated device's own parser
  // decides on it later.
  const Json calls = description.contains("calls") ? description.at("calls") : Json::array();
  if (!calls.is_array()) return refuse(fmt::format("{}.calls: expected a list", kWhere));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The program's calls follow the description's order, which may differ from that of the host
    // calls they name.
    program.calls.push_back(
        KIV_TRY(program_call(exchange, calls[i], fmt::format("{}.calls[{}]", kWhere, i))));
  }
  return program;
}

// Tile 0's memory from the image base, when its lowest segment lies there.
std::optional<std::vector<std::uint8_t>> tile_zero_memory(const package::Application& application) {
  const auto tile = std::ranges::find(application.tiles, emu::kTileProgramTile,
                                      &package::TileImage::physical_tile);
  if (tile == application.tiles.end() || tile->segments.empty()) return std::nullopt;
  // Needs at least one segment, as the minimum of an empty range is undefined; the test above sees
  // to that.
  const auto lowest = std::ranges::min(tile->segments, {}, &package::Segment::address);
  // The program is looked for at the first byte of the image, so a tile whose memory begins at
  // another address counts as carrying none.
  if (lowest.address != emu::kTileProgramAddress) return std::nullopt;
  auto image = application.tile_image(emu::kTileProgramTile);
  if (!image) return std::nullopt;
  return std::move(*image);
}

// The program tile 0 carries: none, the emulated device's refusal, or the program.
std::optional<std::expected<emu::TileProgram, std::string>> carried_program(
    const package::Application& application) {
  // The two layers of the result differ: an empty optional means that no program was recognised,
  // an error inside it that one was recognised but did not parse.
  const std::optional<std::vector<std::uint8_t>> memory = tile_zero_memory(application);
  if (!memory || !emu::starts_with_tile_program(*memory)) return std::nullopt;
  return emu::parse_tile_program(*memory);
}

}  // namespace

std::expected<void, std::string> add_emulated_program(package::Application& application,
                                                      const Json& description) {
  const emu::TileProgram program = KIV_TRY(tile_program(application.host_exchange, description));
  std::vector<std::uint8_t> bytes = emu::encode_tile_program(program);
  // Only success matters here, the parsed program is dropped. It is the same parser that
  // carried_program() uses, so what is built can also be shown.
  if (auto parsed = emu::parse_tile_program(bytes); !parsed) {
    return refuse(
        fmt::format("{}: the emulated device would refuse it: {}", kWhere, parsed.error()));
  }
  // The tile must already be in the package; none is created to hold the program.
  const auto tile = std::ranges::find(application.tiles, emu::kTileProgramTile,
                                      &package::TileImage::physical_tile);
  if (tile == application.tiles.end()) {
    return refuse(fmt::format("{}: the package has no physical tile 0 to carry it", kWhere));
  }
  // Taken now because the next statement moves the bytes away.
  const auto size = static_cast<std::uint32_t>(bytes.size());
  tile->segments.insert(tile->segments.begin(),
                        package::Segment{emu::kTileProgramAddress, size, std::move(bytes), 0});
  return {};
}

std::string describe_emulated_program(const package::Application& application) {
  const auto program = carried_program(application);
  if (!program) return "none";
  if (!*program) return fmt::format("refused: {}", program->error());
  // One call with an end after 3 gives "1 call(s), ends after 3 call(s) a session", then one
  // indented line for the call. The text has no newline at its end.
  std::string text = fmt::format(
      "{} call(s), {}", (*program)->calls.size(),
      (*program)->end_after_calls == 0
          ? std::string("never ends")
          : fmt::format("ends after {} call(s) a session", (*program)->end_after_calls));
  for (const emu::ProgramCall& call : (*program)->calls) {
    text += fmt::format("\n  command {}: {} with key {}, {} phase(s)", call.command,
                        emu::operation_name(call.operation), call.key, call.phases);
  }
  return text;
}

Json emulated_program_json(const package::Application& application) {
  const auto program = carried_program(application);
  // A null value keeps "no program" apart from a program without calls, which gives an object with
  // an empty "calls" list.
  if (!program) return nullptr;
  if (!*program) return Json{{"refused", program->error()}};
  Json calls = Json::array();
  for (const emu::ProgramCall& call : (*program)->calls) {
    calls.push_back({{"command", call.command},
                     {"operation", emu::operation_name(call.operation)},
                     {"key", call.key},
                     {"phases", call.phases}});
  }
  return Json{{"end_after_calls", (*program)->end_after_calls}, {"calls", std::move(calls)}};
}

}  // namespace kiv::cli
