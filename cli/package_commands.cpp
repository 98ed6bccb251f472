// kiv package show|validate|tile-image|build: inspect packages, extract tile images, and make
// packages from a JSON description (the same JSON that `show --json` prints).
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_failure.hpp"
#include "commands.hpp"
#include "description_file.hpp"
#include "device_problems.hpp"
#include "emulated_program_description.hpp"
#include "input_files.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/description.hpp"
#include "kiv/package/host_call_slices.hpp"
#include "kiv/package/package_writer.hpp"
#include "option_types.hpp"
#include "output_file.hpp"

namespace kiv::cli {
namespace {

namespace pkg = kiv::package;

// A failure names the file: "kiv: cannot write PATH: <error>".
void write_or_fail(const std::string& path, std::span<const std::uint8_t> bytes) {
  value_or_fail(write_file(path, bytes), fmt::format("cannot write {}", path));
}

// Bytes of data held in the package for this tile. The memory its segments occupy is counted by
// memory_size instead, which may be larger.
std::uint64_t data_bytes(const pkg::TileImage& tile) {
  std::uint64_t total = 0;
  for (const pkg::Segment& segment : tile.segments) total += segment.data.size();
  return total;
}

void append_bindings(std::string& text, const char* kind,
                     const std::vector<pkg::Binding>& bindings) {
  for (const pkg::Binding& binding : bindings) {
    std::uint64_t bytes = 0;
    // The byte count adds up the slices rather than multiplying out the shape: slices of 64 and 32
    // bytes show as "2 slice(s), 96 bytes".
    for (const pkg::RegionSlice& slice : binding.slices) bytes += slice.size;
    fmt::format_to(std::back_inserter(text), "  {} {}: {} [{}], {} slice(s), {} bytes\n", kind,
                   binding.name, binding.dtype, fmt::join(binding.shape, ", "),
                   binding.slices.size(), bytes);
  }
}

// The human-readable summary `package show` prints.
std::string summary(const std::string& path, const pkg::Application& application) {
  // Each section appends to this one string, so moving a block moves its section in the printed
  // text. The values come straight from the application; the two value_or(0) calls further down
  // only give a number to print if a length is absent.
  std::string text;
  fmt::format_to(std::back_inserter(text), "package {}\n", path);
  fmt::format_to(std::back_inserter(text), "compiler version: {}\n", application.compiler_version);
  fmt::format_to(std::back_inserter(text),
                 "header: schema version 3, target kiv21, tile memory 0x{:x}..0x{:x}\n",
                 pkg::kTileMemoryStart, pkg::kTileMemoryEnd);
  // A first pass over the tiles, needed because the heading with the total is printed before the
  // tiles themselves.
  std::uint64_t total = 0;
  for (const pkg::TileImage& tile : application.tiles) total += data_bytes(tile);
  fmt::format_to(std::back_inserter(text), "tiles: {} ({} bytes of segment data)\n",
                 application.tiles.size(), total);
  for (const pkg::TileImage& tile : application.tiles) {
    fmt::format_to(std::back_inserter(text),
                   "  tile {}: entry 0x{:x}, {} segment(s), {} bytes of data\n", tile.physical_tile,
                   tile.entry_point, tile.segments.size(), data_bytes(tile));
    for (const pkg::Segment& segment : tile.segments) {
      // The range is half open: the second address is the first one past the segment. It is built
      // from memory_size, so it can span more than the bytes of data shown beside it.
      fmt::format_to(std::back_inserter(text),
                     "    0x{:x}..0x{:x}: {} bytes of data, flags 0x{:x}\n", segment.address,
                     std::uint64_t{segment.address} + segment.memory_size, segment.data.size(),
                     segment.flags);
    }
  }
  fmt::format_to(std::back_inserter(text), "bindings: {} input(s), {} output(s), {} weight(s)\n",
                 application.inputs.size(), application.outputs.size(), application.weights.size());
  append_bindings(text, "input", application.inputs);
  append_bindings(text, "output", application.outputs);
  append_bindings(text, "weight", application.weights);
  const pkg::HostExchange& exchange = application.host_exchange;
  fmt::format_to(std::back_inserter(text),
                 "host exchange: start-up mark {}, command word in page {} at offset {}\n",
                 exchange.startup_mark, exchange.command_page, exchange.command_offset);
  for (const pkg::HostPage& page : exchange.pages) {
    fmt::format_to(std::back_inserter(text), "  page {}: {} bytes\n", page.index, page.size);
  }
  fmt::format_to(std::back_inserter(text), "  attach order: [{}]\n",
                 fmt::join(exchange.attach_order, ", "));
  fmt::format_to(std::back_inserter(text), "host calls: {}\n", exchange.calls.size());
  for (const pkg::HostCall& call : exchange.calls) {
    // A validated package's images always have a length.
    fmt::format_to(
        std::back_inserter(text),
        "  {}: command {}, {} phase(s), {} input bytes in {} slice(s), {} output bytes in {} "
        "slice(s), {}, {} invocation(s)\n",
        call.name, call.command, call.phases, pkg::host_input_length(call).value_or(0),
        call.inputs.size(), pkg::host_output_length(call).value_or(0), call.outputs.size(),
        pkg::host_call_reuses_storage(call) ? "streaming" : "ordinary", call.invocations);
  }
  fmt::format_to(std::back_inserter(text), "entry points: {}\n", application.entry_points.size());
  for (const pkg::EntryPoint& entry : application.entry_points) {
    fmt::format_to(std::back_inserter(text), "  {}: command {}, {} external sync(s)\n", entry.name,
                   entry.command, entry.external_syncs);
  }
  fmt::format_to(std::back_inserter(text), "device configuration writes: {}\n",
                 application.device_config_writes.size());
  for (const pkg::DeviceConfigWrite& write : application.device_config_writes) {
    fmt::format_to(std::back_inserter(text), "  0x{:x} <- 0x{:x}\n", write.offset, write.value);
  }
  fmt::format_to(std::back_inserter(text), "emulated tile program: {}\n",
                 describe_emulated_program(application));
  return text;
}

// The application a description file describes; its data files lie beside it.
pkg::Application application_from_description(const std::string& path) {
  // The description is a local copy that may be changed freely; taking a key out of it below does
  // not touch the file.
  pkg::Json description = read_description(path);
  // The emulated program is not part of the package model: it is added to tile 0 once the
  // package's own description is read.
  std::optional<pkg::Json> emulated_program;
  // A description that is not an object skips this step and goes on unchanged to
  // application_from_json().
  if (description.is_object() && description.contains("emulated_program")) {
    // The value is copied out before the erase, which destroys the entry that at() refers to. The
    // key has to go because application_from_json() is given only the package model's own keys.
    emulated_program = description.at("emulated_program");
    description.erase("emulated_program");
  }
  // Data files are looked up from the description's directory, not from where the program was
  // started: for "models/a.json" that directory is "models". Failures are reported under the
  // description's path.
  pkg::Application application =
      value_or_fail(pkg::application_from_json(
                        description, pkg::data_files_in(std::filesystem::path(path).parent_path())),
                    path);
  // Runs whenever the key was present, whatever its value, so a null is handed to
  // add_emulated_program() as well. It needs the finished application to add to, and it runs
  // before build validates, so the validation sees the package with the program in it.
  if (emulated_program) value_or_fail(add_emulated_program(application, *emulated_program), path);
  return application;
}

// Which rule a segment breaks, for a package whose validation names only its tile: " (segment
// at 0x...: ...)", or empty when every segment keeps the rules.
std::string broken_rule(const pkg::Application& application) {
  // Reports the first offending segment in tile order and stops there. The result is appended to
  // the validation error, so it starts with a space. An empty result also covers a package that
  // failed for a reason unrelated to these two segment rules.
  for (const pkg::TileImage& tile : application.tiles) {
    for (const pkg::Segment& segment : tile.segments) {
      // Added in 64 bits so that a large segment cannot wrap and look valid: 0xfffffff0 plus 0x20
      // gives 0x100000010, where 32 bits would give 0x10.
      const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
      // The end is exclusive, so a segment that ends exactly at kTileMemoryEnd keeps the rule.
      if (segment.address < pkg::kTileMemoryStart || end > pkg::kTileMemoryEnd) {
        return fmt::format(
            " (segment at 0x{:x}..0x{:x} on tile {}: segments lie in tile memory, 0x{:x}..0x{:x})",
            segment.address, end, tile.physical_tile, pkg::kTileMemoryStart, pkg::kTileMemoryEnd);
      }
      // Data may be shorter than the segment's memory or fill it exactly; only an excess breaks
      // the rule.
      if (segment.data.size() > segment.memory_size) {
        return fmt::format(
            " (segment at 0x{:x} on tile {}: {} bytes of data, more than its {} bytes of memory)",
            segment.address, tile.physical_tile, segment.data.size(), segment.memory_size);
      }
    }
  }
  return {};
}

// One set of values serves all four subcommands, and each reads only the fields it registers.
// `file` holds the package for show, validate and tile-image, but the JSON description for build.
// An empty `output` means standard output, which only tile-image allows, since build requires the
// option.
struct PackageOptions {
  std::string file;
  bool json = false;
  bool strict = false;
  bool force_terminal = false;
  std::uint32_t tile = 0;
  std::string output;
};

}  // namespace

// Only declares the commands and their options. The work sits in the callbacks, which CLI11 runs
// once it has parsed the command line, so no option has its final value while this function runs.
void add_package_commands(CLI::App& app) {
  // The limits set below accept `package` with no subcommand, and never more than one at a time.
  auto* package = app.add_subcommand("package", "Inspect, check and build application packages");
  package->require_subcommand(0, 1);
  // CLI11 keeps references to these fields and writes to them after this function has returned.
  // Every callback captures the shared pointer by value, which keeps the fields alive until then;
  // capturing a local by reference would leave them dangling.
  const auto options = std::make_shared<PackageOptions>();

  auto* show = package->add_subcommand("show", "Print a package's contents");
  show->add_option("FILE", options->file, "Package file")->required()->type_name("");
  show->add_flag("--json", options->json, "Print the whole package as one JSON object");
  show->callback([options] {
    const pkg::Application application = read_package(options->file);
    if (options->json) {
      // dump(2) indents by two spaces and ends without a newline, so one is added.
      print(pkg::application_to_json(application).dump(2) + "\n");
    } else {
      print(summary(options->file, application));
    }
  });

  auto* validate = package->add_subcommand(
      "validate",
      "Check that a package reads and is valid; warn of what keeps it from running on a device");
  validate->add_option("FILE", options->file, "Package file")->required()->type_name("");
  validate->add_flag("--strict", options->strict,
                     "Fail when the package cannot run on a device, instead of warning");
  validate->callback([options] {
    const pkg::Application application = read_package(options->file);
    // Called with or without --strict, so the device problems are looked for either way; the flag
    // only decides whether a count above 0 fails the command. Without it the success line below
    // still follows.
    const std::size_t problems = warn_device_problems(options->file, application);
    if (options->strict && problems != 0) {
      fail(fmt::format("{}: cannot run on a device: {} problem(s)", options->file, problems));
    }
    // The binding count joins the three kinds: 2 inputs, 1 output and 3 weights print as "6
    // binding(s)".
    print(fmt::format(
        "{}: valid package, {} tile(s), {} binding(s), {} host call(s)\n", options->file,
        application.tiles.size(),
        application.inputs.size() + application.outputs.size() + application.weights.size(),
        application.host_exchange.calls.size()));
  });

  auto* tile_image = package->add_subcommand("tile-image", "Write one tile's memory image");
  tile_image->add_option("FILE", options->file, "Package file")->required()->type_name("");
  // The range check covers what the 32-bit field can hold, not which tiles the package has. That
  // is left to tile_image() in the callback, whose error goes through value_or_fail().
  tile_image->add_option("TILE", options->tile, "Physical tile number")
      ->required()
      ->transform(number_between(0, UINT32_MAX))
      ->type_name("");
  tile_image->add_option("-o,--output", options->output, "Output file (default: stdout)")
      ->type_name(kPathValue);
  tile_image->add_flag("--force-terminal", options->force_terminal,
                       "Write the image to standard output even when it is a terminal");
  tile_image->callback([options] {
    // Comes before the package is read, so a refusal does not wait for a large file. With -o the
    // terminal does not matter and the check is skipped.
    if (options->output.empty()) refuse_binary_on_terminal("a tile image", options->force_terminal);
    const pkg::Application application = read_package(options->file);
    const std::vector<std::uint8_t> image = value_or_fail(application.tile_image(options->tile));
    if (options->output.empty()) {
      // The size is passed explicitly because an image may contain zero bytes, at which a plain C
      // string would end. No newline is added: the output is exactly the image's bytes.
      print(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    } else {
      write_or_fail(options->output, image);
    }
  });

  auto* build = package->add_subcommand(
      "build",
      "Make a package from a JSON description (the form `show --json` prints; an "
      "\"emulated_program\" adds a program for the emulated device to tile 0)");
  build->add_option("DESCRIPTION", options->file, "JSON description")->required()->type_name("");
  build->add_option("-o,--output", options->output, "Package file to write")
      ->required()
      ->type_name(kPathValue);
  build->callback([options] {
    const pkg::Application application = application_from_description(options->file);
    // Validation stands between building and writing, and relies on fail() not returning:
    // otherwise the invalid package would go on to the write below. broken_rule() is worked out
    // only once validation has failed.
    if (auto valid = application.validate(); !valid) {
      fail(fmt::format("{}: {}{}", options->file, error_text(valid.error()),
                       broken_rule(application)));
    }
    // The package is serialized in full before write_or_fail() is entered, so an error from
    // write_package() leaves an existing output file as it was.
    write_or_fail(options->output, value_or_fail(pkg::write_package(application)));
  });
}

}  // namespace kiv::cli
