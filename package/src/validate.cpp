// Application::validate: the package rules, checked in order; the first failure is reported.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "kiv/package/application.hpp"

namespace kiv::package {
namespace {

using Check = std::expected<void, PackageError>;

constexpr std::uint64_t kCommandWordBytes = 4;
constexpr std::uint32_t kConfigWriteAlignment = 4;

// Returns the unexpected wrapper, so a check can return it directly as its own failed result.
[[nodiscard]] std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// a + b, or nothing when the sum does not fit in T.
template <typename T>
std::optional<T> checked_add(T a, T b) {
  // Subtracting from the maximum cannot wrap for unsigned T. With 32 bits, 0xFFFFFFF0 + 0x10 is
  // refused: 0xFFFFFFF0 exceeds 0xFFFFFFEF.
  if (a > std::numeric_limits<T>::max() - b) return std::nullopt;
  return a + b;
}

[[nodiscard]] Check check_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> seen;
  for (const DeviceConfigWrite& write : writes) {
    // The insert both records the offset and tells whether it was there already.
    if (write.offset % kConfigWriteAlignment != 0 || !seen.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

// Checks each segment alone, then sorts the occupied ranges and compares neighbours. That is
// enough: if two ranges overlap anywhere, some neighbouring pair in sorted order overlaps too.
[[nodiscard]] Check check_segments(const TileImage& tile) {
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
    auto operator<=>(const Range&) const = default;
  };
  std::vector<Range> occupied;
  for (const Segment& segment : tile.segments) {
    // Tested ahead of segment_fault, so a sum beyond 32 bits gets its own message.
    const auto end = checked_add(segment.address, segment.memory_size);
    if (!end) return invalid("segment address overflow");
    if (segment_fault(segment, tile.physical_tile)) {
      return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
    }
    // A segment of zero size occupies nothing, so it may share an address with another or lie
    // inside one.
    if (segment.memory_size != 0) occupied.push_back({segment.address, *end});
  }
  std::sort(occupied.begin(), occupied.end());
  for (std::size_t i = 1; i < occupied.size(); ++i) {
    const Range& before = occupied[i - 1];
    const Range& after = occupied[i];
    // Ends are exclusive: a segment ending at 0x50010 and one starting there do not overlap.
    if (after.start < before.end) {
      return invalid(
          fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                      tile.physical_tile, before.start, before.end, after.start, after.end));
    }
  }
  return {};
}

[[nodiscard]] Check check_tiles(const std::vector<TileImage>& tiles) {
  std::unordered_set<std::uint32_t> seen;
  for (const TileImage& tile : tiles) {
    if (!seen.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    KIV_TRY(check_segments(tile));
  }
  return {};
}

[[nodiscard]] Check check_bindings(const Application& application) {
  std::unordered_set<std::uint32_t> tiles;
  for (const TileImage& tile : application.tiles) tiles.insert(tile.physical_tile);
  // One set serves the three lists, so an input and an output cannot share a name either. The
  // views point into the application's own strings, which outlive the set.
  std::set<std::string_view> names;
  for (const auto* list : {&application.inputs, &application.outputs, &application.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const RegionSlice& slice : binding.slices) {
        // Must come before the cast below, which would turn a size of 0x100000010 into 0x10 and
        // let it pass.
        if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
          return invalid(fmt::format("binding {} slice is too large", binding.name));
        }
        const auto end = checked_add(slice.tile_address, static_cast<std::uint32_t>(slice.size));
        if (!end) return invalid("binding address overflow");
        // The exclusive end may equal kTileMemoryEnd. A slice of zero size still needs a known
        // tile and an address in range.
        if (!tiles.contains(slice.tile) || slice.tile_address < kTileMemoryStart ||
            *end > kTileMemoryEnd) {
          return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
  return {};
}

[[nodiscard]] Check check_host_slices(const HostCall& call,
                                      const std::map<std::uint32_t, std::uint64_t>& pages) {
  for (const auto* list : {&call.inputs, &call.outputs}) {
    for (const HostSlice& slice : *list) {
      const auto page = pages.find(slice.page);
      if (page == pages.end()) {
        return invalid(fmt::format("host call {} references missing page", call.name));
      }
      // A slice may end exactly at the page's end: in a page of 0x1000 bytes, offset 0xFF0 with
      // size 0x10 passes.
      const auto end = checked_add(slice.page_offset, slice.size);
      if (!end || *end > page->second) {
        return invalid(fmt::format("host call {} exceeds page bounds", call.name));
      }
    }
  }
  return {};
}

[[nodiscard]] Check check_host_exchange(const HostExchange& exchange) {
  std::map<std::uint32_t, std::uint64_t> pages;
  // A repeated index overwrites its earlier entry, which leaves the map smaller than the list; the
  // size comparison below finds duplicates that way.
  for (const HostPage& page : exchange.pages) pages[page.index] = page.size;
  // Tests that the listed pages exist, not that each is listed once: a repeated page passes here.
  const bool attach_order_known =
      std::all_of(exchange.attach_order.begin(), exchange.attach_order.end(),
                  [&](std::uint32_t index) { return pages.contains(index); });
  if (pages.size() < exchange.pages.size() || !attach_order_known) {
    return invalid("invalid host page table");
  }

  // The command page matters only when there are calls, so without them its index and offset go
  // unchecked.
  if (!exchange.calls.empty()) {
    const auto page = pages.find(exchange.command_page);
    const auto end = checked_add(exchange.command_offset, kCommandWordBytes);
    // The whole command word must fit: a page of 0x1000 bytes allows offsets up to 0xFFC. The
    // missing-page test comes first because the last test dereferences `page`.
    if (page == pages.end() || !end || *end > page->second) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0) {
      return invalid(fmt::format("host call {} has no invocations", call.name));
    }
    // Batch boundaries are checked before the slices, so a call with both kinds of fault reports
    // its batches.
    KIV_TRY(validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()));
    KIV_TRY(validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()));
    KIV_TRY(check_host_slices(call, pages));
  }
  return {};
}

}  // namespace

// Gives the reason a segment is refused, or nothing when it fits. check_segments uses only whether
// there is a fault and words its own message.
std::optional<std::string> segment_fault(const Segment& segment, std::uint32_t physical_tile) {
  // The sum is taken in 64 bits, so 0xFFFFFF00 + 0x200 gives 0x100000100 and is refused instead of
  // wrapping to 0x100.
  const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
  if (segment.address < kTileMemoryStart || end > kTileMemoryEnd) {
    return fmt::format(
        "segment at 0x{:x}..0x{:x} on tile {}: segments lie in tile memory, 0x{:x}..0x{:x}",
        segment.address, end, physical_tile, kTileMemoryStart, kTileMemoryEnd);
  }
  if (segment.data.size() > segment.memory_size) {
    return fmt::format(
        "segment at 0x{:x} on tile {}: {} bytes of data, more than its {} bytes "
        "of memory",
        segment.address, physical_tile, segment.data.size(), segment.memory_size);
  }
  return std::nullopt;
}

// Each entry is the running count of slices up to the end of its batch. For 5 slices, {2, 5} means
// slices 0 to 1, then 2 to 4. Ends must rise strictly, so {2, 2, 5} and {0, 5} are refused as
// holding an empty batch. An empty list passes whatever the slice count.
std::expected<void, PackageError> validate_host_batch_ends(
    const HostCall& call, std::string_view kind, const std::vector<std::uint32_t>& batch_ends,
    std::size_t slice_count) {
  if (batch_ends.empty()) return {};
  std::uint64_t previous = 0;
  for (const std::uint32_t end : batch_ends) {
    if (end <= previous || end > slice_count) {
      return invalid(
          fmt::format("host call {} has invalid {} batch boundary {}", call.name, kind, end));
    }
    previous = end;
  }
  // No end exceeds slice_count here, so a difference means trailing slices belong to no batch, as
  // with {2} for 5 slices.
  if (previous != slice_count) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name, kind,
                               previous, slice_count));
  }
  return {};
}

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  KIV_TRY(check_config_writes(device_config_writes));
  KIV_TRY(check_tiles(tiles));
  KIV_TRY(check_bindings(*this));
  return check_host_exchange(host_exchange);
}

}  // namespace kiv::package
