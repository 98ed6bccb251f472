#include "kiv/package/host_call_slices.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace kiv::package {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// The largest file_offset + size over one side's slices, 0 when there are none.
std::expected<std::uint64_t, PackageError> image_length(const HostCall& call,
                                                        std::span<const HostSlice> slices,
                                                        std::string_view side) {
  std::uint64_t length = 0;
  for (std::size_t position = 0; position < slices.size(); ++position) {
    const HostSlice& slice = slices[position];
    if (slice.size > kLargest - slice.file_offset) {
      return std::unexpected(PackageError::invalid(fmt::format(
          "host call {}: {} slice {} lies outside the {} image", call.name, side, position, side)));
    }
    length = std::max(length, slice.file_offset + slice.size);
  }
  return length;
}

}  // namespace

std::expected<std::uint64_t, PackageError> host_input_length(const HostCall& call) {
  return image_length(call, call.inputs, "input");
}

std::expected<std::uint64_t, PackageError> host_output_length(const HostCall& call) {
  return image_length(call, call.outputs, "output");
}

// Two half-open ranges of one page overlap when each starts before the other ends; a
// zero-size range thus overlaps only a range it lies strictly inside. The relation is
// symmetric, so instead of comparing every pair the ranges are sorted by page, start and end,
// and each is compared with the furthest end among those before it on its page: a range with
// an earlier start overlaps it exactly when that end lies beyond its start, and an earlier
// range with the same start sorts first only when it is empty, ending at that start.
bool host_call_reuses_storage(const HostCall& call) {
  struct Range {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Range> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const HostSlice& slice : *slices) {
      const std::uint64_t end =
          slice.size > kLargest - slice.page_offset ? kLargest : slice.page_offset + slice.size;
      ranges.push_back({slice.page, slice.page_offset, end});
    }
  }
  std::ranges::sort(ranges, {}, [](const Range& r) { return std::tuple(r.page, r.start, r.end); });
  std::optional<std::uint32_t> page;
  std::uint64_t furthest_end = 0;
  for (const Range& range : ranges) {
    if (range.page == page && furthest_end > range.start) return true;
    if (range.page != page) furthest_end = 0;
    page = range.page;
    furthest_end = std::max(furthest_end, range.end);
  }
  return false;
}

}  // namespace kiv::package
