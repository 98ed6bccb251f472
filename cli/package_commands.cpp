// kiv package show|validate|tile-image|build: inspect packages, extract tile images, and make
// packages from a JSON description (the same JSON that `show --json` prints).
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.hpp"
#include "emulated_program_description.hpp"
#include "file_bytes.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/description.hpp"
#include "kiv/package/package_writer.hpp"

namespace kiv::cli {
namespace {

namespace pkg = kiv::package;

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

// The application a description file describes; its data files lie beside it.
pkg::Application application_from_description(const std::string& path) {
  const std::vector<std::uint8_t> text =
      read_file_or_fail(path, pkg::kMaxDescriptionBytes, "a package description");
  // The parser reports malformed text by throwing; that ends here.
  pkg::Json description;
  try {
    description = pkg::Json::parse(text.begin(), text.end());
  } catch (const pkg::Json::exception& error) {
    fail(fmt::format("{}: not valid JSON: {}", path, error.what()));
  }
  // The emulated program is not part of the package model: it is added to tile 0 once the
  // package's own description is read.
  std::optional<pkg::Json> emulated_program;
  if (description.is_object() && description.contains("emulated_program")) {
    emulated_program = description.at("emulated_program");
    description.erase("emulated_program");
  }
  auto application = pkg::application_from_json(
      description, pkg::data_files_in(std::filesystem::path(path).parent_path()));
  if (!application) fail(fmt::format("{}: {}", path, application.error().message));
  if (emulated_program) {
    if (auto added = add_emulated_program(*application, *emulated_program); !added) {
      fail(fmt::format("{}: {}", path, added.error()));
    }
  }
  return std::move(*application);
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
      fmt::print("{}\n", pkg::application_to_json(application).dump(2));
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
