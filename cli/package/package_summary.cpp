/*
 * Builds the whole description of a package as one string, section after section, and reads the
 * application without changing it. package_summary() writes the fixed sections itself and calls
 * helpers that append the bindings and the tiles to the same string, so the order of the calls is
 * the order of the text. Tiles come out in one of two forms: neighbours with the same layout
 * folded into one line, or each tile with its segments.
 */
#include "package/package_summary.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/package/host_call_slices.hpp"
#include "package/emulated_program_description.hpp"

namespace kiv::cli {
namespace {

namespace pkg = kiv::package;

// Counts the bytes stored in the segments, not the memory they occupy: memory_size is a separate
// figure and may be larger. A tile without segments gives 0.
std::uint64_t data_bytes(const pkg::TileImage& tile) {
  std::uint64_t total = 0;
  for (const pkg::Segment& segment : tile.segments) total += segment.data.size();
  return total;
}

// Two tiles share a folded line when the line says the same of both: the same entry point and
// segments at the same addresses with as many bytes of data.
bool same_layout(const pkg::TileImage& a, const pkg::TileImage& b) {
  // Segments are compared pairwise in their stored order, and a different number of them makes the
  // layouts differ. Flags, memory sizes, the bytes themselves and the command and diagnostic
  // addresses are left out, as the folded line shows none of them. A field added to layout_text()
  // has to be compared here too, or a line would speak for tiles it does not fit.
  return a.entry_point == b.entry_point &&
         std::ranges::equal(a.segments, b.segments, [](const auto& x, const auto& y) {
           return x.address == y.address && x.data.size() == y.data.size();
         });
}

// "entry 0x4c010, 1 segment at 0x4c010, 620 KiB"
std::string layout_text(const pkg::TileImage& tile) {
  std::vector<std::string> addresses;
  for (const pkg::Segment& segment : tile.segments) {
    addresses.push_back(fmt::format("0x{:x}", segment.address));
  }
  const std::size_t count = tile.segments.size();
  // With no segments the " at " and the address list vanish: "entry 0x4c010, 0 segments, 0 bytes".
  return fmt::format("entry 0x{:x}, {} segment{}{}{}, {}", tile.entry_point, count,
                     count == 1 ? "" : "s", count == 0 ? "" : " at ", fmt::join(addresses, ", "),
                     human_size(data_bytes(tile)));
}

void append_folded_tiles(std::string& text, const std::vector<pkg::TileImage>& tiles) {
  auto out = std::back_inserter(text);
  for (std::size_t first = 0; first < tiles.size();) {
    std::size_t last = first;
    // The run grows while the next tile's number is exactly one higher and its layout matches the
    // first tile's. Tiles 0, 1, 2 and 4, all alike, give "tiles 0-2" and "tile 4". The addition is
    // done in 64 bits so that the highest tile number cannot wrap round to 0.
    while (last + 1 < tiles.size() &&
           std::uint64_t{tiles[last + 1].physical_tile} ==
               std::uint64_t{tiles[last].physical_tile} + 1 &&
           same_layout(tiles[last + 1], tiles[first])) {
      ++last;
    }
    if (last == first) {
      fmt::format_to(out, "  tile {}: {}\n", tiles[first].physical_tile, layout_text(tiles[first]));
    } else {
      fmt::format_to(out, "  tiles {}-{}: {}\n", tiles[first].physical_tile,
                     tiles[last].physical_tile, layout_text(tiles[first]));
    }
    // The loop header has no step of its own: the next run starts after this one, so each tile
    // lands in exactly one line.
    first = last + 1;
  }
}

void append_every_tile(std::string& text, const std::vector<pkg::TileImage>& tiles) {
  auto out = std::back_inserter(text);
  for (const pkg::TileImage& tile : tiles) {
    fmt::format_to(out,
                   "  tile {}: entry 0x{:x}, command 0x{:x}, diagnostic 0x{:x}, {} segment(s), {} "
                   "bytes of data\n",
                   tile.physical_tile, tile.entry_point, tile.command_address,
                   tile.diagnostic_address, tile.segments.size(), data_bytes(tile));
    for (const pkg::Segment& segment : tile.segments) {
      // The end address is exclusive and is added in 64 bits, so a segment near the top of a
      // 32-bit range does not show a wrapped end.
      fmt::format_to(out, "    0x{:x}..0x{:x}: {} bytes of data, flags 0x{:x}\n", segment.address,
                     std::uint64_t{segment.address} + segment.memory_size, segment.data.size(),
                     segment.flags);
    }
  }
}

void append_bindings(std::string& text, const char* kind,
                     const std::vector<pkg::Binding>& bindings) {
  for (const pkg::Binding& binding : bindings) {
    std::uint64_t bytes = 0;
    // The size comes from the slices, not from the shape and dtype; a binding without slices shows
    // 0 bytes.
    for (const pkg::RegionSlice& slice : binding.slices) bytes += slice.size;
    fmt::format_to(std::back_inserter(text), "  {} {}: {} [{}], {} slice(s), {} bytes\n", kind,
                   binding.name, binding.dtype, fmt::join(binding.shape, ", "),
                   binding.slices.size(), bytes);
  }
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Division stops at the last unit, so a size past 1024 TiB stays in TiB: 2048 TiB prints as
  // "2048 TiB". For 1536 bytes the loop does not run and the result is "1.5 KiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Whole numbers without a decimal: "620 KiB", not "620.0 KiB".
  std::string number = fmt::format("{:.1f}", value);
  if (number.ends_with(".0")) number.resize(number.size() - 2);
  return fmt::format("{} {}", number, kUnits[unit]);
}

std::string package_summary(const std::string& path, const pkg::Application& application,
                            TileListing tiles) {
  std::string text;
  // The inserter refers to `text` itself and appends at its current end, so writes through `out`
  // can alternate with the helpers' own appends.
  auto out = std::back_inserter(text);
  fmt::format_to(out, "package {}\n", path);
  fmt::format_to(out, "compiler version: {}\n", application.compiler_version);
  fmt::format_to(out, "header: schema version {}, target {}, tile memory 0x{:x}..0x{:x}\n",
                 kPackageSchemaVersion, kPackageTarget, pkg::kTileMemoryStart, pkg::kTileMemoryEnd);
  const pkg::HostExchange& exchange = application.host_exchange;
  fmt::format_to(out, "host calls: {}\n", exchange.calls.size());
  for (const pkg::HostCall& call : exchange.calls) {
    // A validated package's images always have a length.
    fmt::format_to(
        out,
        "  {}: command {}, {} phase(s), {} input bytes in {} slice(s), {} output bytes "
        "in {} slice(s), {}, {} invocation(s)\n",
        call.name, call.command, call.phases, pkg::host_input_length(call).value_or(0),
        call.inputs.size(), pkg::host_output_length(call).value_or(0), call.outputs.size(),
        pkg::host_call_reuses_storage(call) ? "streaming" : "ordinary", call.invocations);
  }
  fmt::format_to(out, "emulated tile program: {}\n", describe_emulated_program(application));
  fmt::format_to(out, "bindings: {} input(s), {} output(s), {} weight(s)\n",
                 application.inputs.size(), application.outputs.size(), application.weights.size());
  append_bindings(text, "input", application.inputs);
  append_bindings(text, "output", application.outputs);
  append_bindings(text, "weight", application.weights);
  // Summed ahead of the listing because the heading line above the tiles carries the total.
  std::uint64_t total = 0;
  for (const pkg::TileImage& tile : application.tiles) total += data_bytes(tile);
  fmt::format_to(out, "tiles: {} ({} of segment data)\n", application.tiles.size(),
                 human_size(total));
  if (tiles == TileListing::every) {
    append_every_tile(text, application.tiles);
  } else {
    append_folded_tiles(text, application.tiles);
  }
  fmt::format_to(out, "host exchange: start-up mark {}, command word in page {} at offset 0x{:x}\n",
                 exchange.startup_mark, exchange.command_page, exchange.command_offset);
  for (const pkg::HostPage& page : exchange.pages) {
    fmt::format_to(out, "  page {}: {}\n", page.index, human_size(page.size));
  }
  fmt::format_to(out, "  attach order: [{}]\n", fmt::join(exchange.attach_order, ", "));
  fmt::format_to(out, "entry points: {}\n", application.entry_points.size());
  for (const pkg::EntryPoint& entry : application.entry_points) {
    fmt::format_to(out, "  {}: command {}, {} external sync(s)\n", entry.name, entry.command,
                   entry.external_syncs);
  }
  fmt::format_to(out, "device configuration writes: {}\n", application.device_config_writes.size());
  for (const pkg::DeviceConfigWrite& write : application.device_config_writes) {
    fmt::format_to(out, "  0x{:x} <- 0x{:x}\n", write.offset, write.value);
  }
  return text;
}

}  // namespace kiv::cli
