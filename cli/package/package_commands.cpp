// kiv package show|validate|tile-image|build: inspect packages, extract tile images, and make
// packages from a JSON description (the same JSON that `show --json` prints).
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "commands.hpp"
#include "device/device_problems.hpp"
#include "input_files.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/description.hpp"
#include "kiv/package/package_writer.hpp"
#include "option_types.hpp"
#include "output_file.hpp"
#include "package/description_file.hpp"
#include "package/emulated_program_description.hpp"
#include "package/package_json.hpp"
#include "package/package_summary.hpp"

namespace kiv::cli {
namespace {

namespace pkg = kiv::package;

// To the file at `path`, or to standard output for "-". A failure names the file: "kiv: cannot
// write PATH: <error>".
void write_or_fail(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Only the exact text "-" means standard output; a file of that name can still be reached as
  // "./-".
  if (path == "-") {
    value_or_fail(write_standard_output(bytes), "cannot write to standard output");
  } else {
    value_or_fail(write_file(path, bytes), fmt::format("cannot write {}", path));
  }
}

// The application a description file describes; its data files lie beside it.
pkg::Application application_from_description(const std::string& path) {
  pkg::Json description = read_description(path);
  // Takes out the keys that only `show --json` adds, so that application_from_json() gets the
  // package model alone.
  if (auto taken = take_show_keys(description); !taken) fail(error_text(taken.error(), path));
  // The emulated program is not part of the package model: it is added to tile 0 once the
  // package's own description is read.
  std::optional<pkg::Json> emulated_program;
  // A description that is not an object skips this block and is left for application_from_json()
  // to judge.
  if (description.is_object() && description.contains("emulated_program")) {
    // Copied out before the erase, because at() returns a reference into the description.
    emulated_program = description.at("emulated_program");
    description.erase("emulated_program");
  }
  pkg::Application application =
      value_or_fail(pkg::application_from_json(
                        description, pkg::data_files_in(std::filesystem::path(path).parent_path())),
                    path);
  // Comes after the model is read, since the program is made from the host calls, pages and tiles
  // of the finished application.
  if (emulated_program) value_or_fail(add_emulated_program(application, *emulated_program), path);
  return application;
}

// Which rule a segment breaks, when validation named only its tile: " (segment at 0x...: ...)",
// or empty for any other failure.
std::string broken_rule(const pkg::Application& application, const pkg::PackageError& error) {
  // The tile is recognised by the text of the error, so the wording here must stay equal to the
  // one validate() uses; if they drift apart, the suffix silently disappears. For "invalid segment
  // on tile 3" the segments of tile 3 are tried in order and the first fault found is given.
  for (const pkg::TileImage& tile : application.tiles) {
    if (error.invalid_message() != fmt::format("invalid segment on tile {}", tile.physical_tile)) {
      continue;
    }
    for (const pkg::Segment& segment : tile.segments) {
      if (auto fault = pkg::segment_fault(segment, tile.physical_tile)) {
        return fmt::format(" ({})", *fault);
      }
    }
  }
  return {};
}

// One set of values serves all four subcommands. They can share `file` and `output` because at
// most one subcommand is accepted per run. An empty `output` means that the option was not given.
struct PackageOptions {
  std::string file;
  bool json = false;
  bool every_tile = false;
  bool no_data = false;
  bool strict = false;
  bool force_terminal = false;
  std::uint32_t tile = 0;
  std::string output;
};

}  // namespace

void add_package_commands(CLI::App& app) {
  auto* package = app.add_subcommand("package", "Inspect, check and build application packages");
  package->require_subcommand(0, 1);
  // The options write into this object and the callbacks read it during parsing, when this
  // function has already returned; each callback holds a copy of the pointer to keep it alive.
  const auto options = std::make_shared<PackageOptions>();

  auto* show = package->add_subcommand("show", "Print a package's contents");
  show->add_option("FILE", options->file, "Package file")->required()->type_name("");
  auto* json = show->add_flag("--json", options->json,
                              "Print the whole package as one JSON object, the form `build` reads");
  // The parser itself refuses --tiles together with --json, and --no-data without it, so the
  // callback below need not handle those pairs.
  show->add_flag("--tiles", options->every_tile,
                 "List every tile and segment, instead of folding tiles of the same layout")
      ->excludes(json);
  show->add_flag("--no-data", options->no_data,
                 "With --json: give each segment's data size (\"data_bytes\") instead of its bytes")
      ->needs(json);
  show->callback([options] {
    const pkg::Application application = read_package(options->file);
    if (options->json) {
      const SegmentData data = options->no_data ? SegmentData::left_out : SegmentData::included;
      // dump() ends without a newline, so one is added for the terminal.
      print(package_json(application, data).dump(2) + "\n");
    } else {
      print(package_summary(options->file, application,
                            options->every_tile ? TileListing::every : TileListing::folded));
    }
  });

  auto* validate = package->add_subcommand(
      "validate",
      "Check that a package reads and is valid; warn of what keeps it from running on a device");
  validate->add_option("FILE", options->file, "Package file")->required()->type_name("");
  validate->add_flag("--strict", options->strict,
                     "Fail when the package cannot run on a device, instead of warning");
  // There is no validity check of its own here, so the verdict printed at the end rests on
  // read_package(). Device problems are warned of in either mode; only --strict turns them into a
  // failure, and without it the package is still reported as valid.
  validate->callback([options] {
    const pkg::Application application = read_package(options->file);
    const std::size_t problems = warn_device_problems(options->file, application);
    if (options->strict && problems != 0) {
      fail(fmt::format("{}: cannot run on a device: {} problem(s)", options->file, problems));
    }
    // Bindings are inputs, outputs and weights together: 2, 1 and 5 are reported as 8 binding(s).
    print(fmt::format(
        "{}: valid package, {} tile(s), {} binding(s), {} host call(s)\n", options->file,
        application.tiles.size(),
        application.inputs.size() + application.outputs.size() + application.weights.size(),
        application.host_exchange.calls.size()));
  });

  auto* tile_image = package->add_subcommand("tile-image", "Write one tile's memory image");
  tile_image->add_option("FILE", options->file, "Package file")->required()->type_name("");
  // The range only keeps the number within the 32-bit field; whether the package has such a tile
  // is for tile_image() to say.
  tile_image->add_option("TILE", options->tile, "Physical tile number")
      ->required()
      ->transform(number_between(0, UINT32_MAX))
      ->type_name("");
  tile_image
      ->add_option("-o,--output", options->output,
                   "Output file, or - for standard output (the default)")
      ->type_name(kPathValue);
  tile_image->add_flag("--force-terminal", options->force_terminal,
                       "Write the image to standard output even when it is a terminal");
  tile_image->callback([options] {
    // The default is filled in before the terminal check, so leaving out -o and giving "-" are
    // treated alike. That check comes before the package is read, so a refusal costs no work.
    if (options->output.empty()) options->output = "-";
    if (options->output == "-") refuse_binary_on_terminal("a tile image", options->force_terminal);
    const pkg::Application application = read_package(options->file);
    // The image is made before write_or_fail() starts, so a tile that cannot be given leaves an
    // existing output file untouched.
    write_or_fail(options->output, value_or_fail(application.tile_image(options->tile)));
  });

  auto* build = package->add_subcommand(
      "build",
      "Make a package from a JSON description (the form `show --json` prints; an "
      "\"emulated_program\" adds a program for the emulated device to tile 0)");
  build->add_option("DESCRIPTION", options->file, "JSON description")->required()->type_name("");
  build
      ->add_option("-o,--output", options->output,
                   "Package file to write, or - for standard output")
      ->required()
      ->type_name(kPathValue);
  build->callback([options] {
    const pkg::Application application = application_from_description(options->file);
    // Validation sees the application with the emulated program's segment already in tile 0, so
    // the added segment is checked along with the described ones. The broken rule is appended
    // because the error itself may name only the tile.
    if (auto valid = application.validate(); !valid) {
      fail(fmt::format("{}: {}{}", options->file, error_text(valid.error()),
                       broken_rule(application, valid.error())));
    }
    // As with tile-image, the bytes are complete before the output is opened or emptied, so a
    // package that cannot be encoded does not destroy an earlier one.
    write_or_fail(options->output, value_or_fail(pkg::write_package(application)));
  });
}

}  // namespace kiv::cli
