// device_limit_problems: the device's limits, checked against a package model.
#include "kiv/package/device_limits.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace kiv::package {
namespace {

using Problems = std::vector<std::string>;

// First address past the largest image, so an image may end exactly here. The widening cast makes
// the multiplication run in 64 bits.
constexpr std::uint64_t kImageEndAddress =
    kImageBaseAddress + std::uint64_t{kMaximumTileFrames} * kFramePayloadBytes;

// Zero needs its own test because it divides evenly into batches.
void check_tile_count(std::size_t tile_count, Problems& problems) {
  if (tile_count == 0 || tile_count % kTilesPerBatch != 0 || tile_count > kLargestTileCount) {
    problems.emplace_back("tile count is not complete loader batches");
  }
}

// The texts are the loader's own refusals (Loader::load).
void check_tile(const TileImage& tile, Problems& problems) {
  // Stays empty for a tile without segments, which then counts as a wrong start and is reported as
  // beginning at None.
  std::optional<std::uint32_t> base;
  std::uint64_t end = 0;
  for (const Segment& segment : tile.segments) {
    if (!base || segment.address < *base) base = segment.address;
    // Summed in 64 bits: address 0xFFFFF000 with size 0x2000 ends at 0x100001000 instead of
    // wrapping to 0x1000.
    end = std::max(end, std::uint64_t{segment.address} + segment.memory_size);
  }
  if (base != kImageBaseAddress) {
    const std::string begins = base ? fmt::format("Some({})", *base) : std::string("None");
    problems.push_back(fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}",
                                   tile.physical_tile, begins, kImageBaseAddress));
  } else if (end > kImageEndAddress) {
    // Reached only when the lowest segment starts at the base address, so `end` is not below it
    // and the subtraction cannot wrap.
    problems.push_back(fmt::format(
        "tile {} application image needs {} frames, but the secondary loader accepts at most "
        "{}; image ends beyond 0x{:x}",
        tile.physical_tile, frame_count(end - kImageBaseAddress), kMaximumTileFrames,
        kImageEndAddress));
  }
}

void check_config_writes(const std::vector<DeviceConfigWrite>& writes, Problems& problems) {
  for (const DeviceConfigWrite& write : writes) {
    // The window size itself is already outside; the last accepted offset is one less.
    if (write.offset >= kConfigWindowSize) {
      problems.push_back(
          fmt::format("device configuration write at 0x{:x} lies outside the configuration window",
                      write.offset));
    }
  }
}

// Pages too large for a host buffer, then pages the attach order would attach empty or twice.
// Pages the order names but the table lacks are the package rules' to report.
void check_pages(const HostExchange& exchange, Problems& problems) {
  // Sizes by page index for the attach check below. If the table lists an index twice, the later
  // size is kept.
  std::map<std::uint32_t, std::uint64_t> sizes;
  for (const HostPage& page : exchange.pages) {
    if (page.size > kMaxHostBufferBytes) {
      problems.push_back(fmt::format("host page {} is too large", page.index));
    }
    sizes[page.index] = page.size;
  }
  // Two sets give one message per repeated page. For the order 4, 4, 4 the first entry is
  // recorded, the second reported and the third passed over. The emptiness check runs only on a
  // page's first appearance.
  std::set<std::uint32_t> attached;
  std::set<std::uint32_t> repeated;
  for (const std::uint32_t index : exchange.attach_order) {
    if (!attached.insert(index).second) {
      if (repeated.insert(index).second) {
        problems.push_back(fmt::format("host page {} appears twice in attach order", index));
      }
      continue;
    }
    const auto page = sizes.find(index);
    if (page != sizes.end() && page->second == 0) {
      problems.push_back(fmt::format("host page {} in attach order is empty", index));
    }
  }
}

// A slice whose end in the call's input or output image does not fit 64 bits. The text is the
// host session's own refusal.
void check_call(const HostCall& call, Problems& problems) {
  // Pointers keep the slice lists from being copied into the initializer list.
  for (const auto& [kind, slices] :
       {std::pair{"input", &call.inputs}, std::pair{"output", &call.outputs}}) {
    for (std::size_t position = 0; position < slices->size(); ++position) {
      const HostSlice& slice = (*slices)[position];
      // Compares with the room left, since the sum itself could wrap. At offset 2^64 - 10 the room
      // is 9, so size 9 passes and size 10 is reported.
      if (slice.size > std::numeric_limits<std::uint64_t>::max() - slice.file_offset) {
        problems.push_back(fmt::format("host call {}: {} slice {} lies outside the {} image",
                                       call.name, kind, position, kind));
      }
    }
  }
}

}  // namespace

// Gathers all problems instead of stopping at the first, in the fixed order of the checks below.
// An empty result means none of them found anything. A startup mark equal to kMaxMark is accepted.
std::vector<std::string> device_limit_problems(const Application& application) {
  Problems problems;
  check_tile_count(application.tiles.size(), problems);
  for (const TileImage& tile : application.tiles) check_tile(tile, problems);
  const HostExchange& exchange = application.host_exchange;
  if (exchange.startup_mark > kMaxMark) {
    problems.push_back(fmt::format("startup mark {} exceeds the largest HSP mark {}",
                                   exchange.startup_mark, kMaxMark));
  }
  check_config_writes(application.device_config_writes, problems);
  check_pages(exchange, problems);
  for (const HostCall& call : exchange.calls) check_call(call, problems);
  return problems;
}

}  // namespace kiv::package
