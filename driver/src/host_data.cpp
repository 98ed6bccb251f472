#include "kiv/driver/host_data.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "host_call_layout.hpp"
#include "kiv/base/try.hpp"

namespace kiv::driver {
namespace {

using package::HostCall;
using package::HostSlice;

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

enum class Side { input, output };

std::string_view side_name(Side side) {
  return side == Side::input ? "input" : "output";
}

std::span<const HostSlice> slices_of(const HostCall& call, Side side) {
  return side == Side::input ? call.inputs : call.outputs;
}

// Whether [offset, offset + size) lies inside [0, limit), without overflowing.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

DriverError outside_image(const HostCall& call, Side side, std::size_t position) {
  return DriverError::invalid(fmt::format("host call {}: {} slice {} lies outside the {} image",
                                          call.name, side_name(side), position, side_name(side)));
}

// The largest file_offset + size over one side's slices, 0 when there are none.
std::expected<std::size_t, DriverError> image_length(const HostCall& call, Side side) {
  const std::span<const HostSlice> slices = slices_of(call, side);
  std::uint64_t length = 0;
  for (std::size_t position = 0; position < slices.size(); ++position) {
    const HostSlice& slice = slices[position];
    if (slice.size > kLargest - slice.file_offset) {
      return std::unexpected(outside_image(call, side, position));
    }
    length = std::max(length, slice.file_offset + slice.size);
  }
  return length;
}

// Arena offset of the first byte of slice `position` of one side, once the slice is known to
// exist, its page to be in the map and inside the arena, the slice inside its page and inside
// an image of `image_size` bytes.
std::expected<std::size_t, DriverError> locate(std::size_t arena_size, const HostPageMap& pages,
                                               const HostCall& call, Side side,
                                               std::size_t position, std::size_t image_size) {
  const std::span<const HostSlice> slices = slices_of(call, side);
  if (position >= slices.size()) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {}: no {} slice {}", call.name, side_name(side), position)));
  }
  const HostSlice& slice = slices[position];
  const auto found = pages.find(slice.page);
  if (found == pages.end()) {
    return std::unexpected(
        DriverError::invalid(side == Side::input ? "missing input page" : "missing output page"));
  }
  const HostPageRange& page = found->second;
  if (!fits(page.offset, page.size, arena_size)) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "host call {}: page {} lies outside the host page arena", call.name, slice.page)));
  }
  if (!fits(slice.page_offset, slice.size, page.size)) {
    return std::unexpected(
        DriverError::invalid(fmt::format("host call {}: {} slice {} lies outside page {}",
                                         call.name, side_name(side), position, slice.page)));
  }
  if (!fits(slice.file_offset, slice.size, image_size)) {
    return std::unexpected(outside_image(call, side, position));
  }
  return page.offset + slice.page_offset;
}

// memcpy that leaves empty slices alone (their image may have no storage at all).
void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  if (size != 0) std::memcpy(to, from, size);
}

}  // namespace

std::expected<std::size_t, DriverError> host_input_length(const HostCall& call) {
  return image_length(call, Side::input);
}

std::expected<std::size_t, DriverError> host_output_length(const HostCall& call) {
  return image_length(call, Side::output);
}

std::expected<std::vector<std::uint8_t>, DriverError> make_output_image(const HostCall& call) {
  const std::size_t length = KIV_TRY(host_output_length(call));
  // The length comes from the package's tables; an image larger than memory is an error,
  // not the end of the process.
  try {
    return std::vector<std::uint8_t>(length);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(DriverError::Io{"allocate host call output",
                                         std::make_error_code(std::errc::not_enough_memory)});
}

std::expected<void, DriverError> check_host_slices(std::size_t arena_size, const HostPageMap& pages,
                                                   const HostCall& call) {
  for (const Side side : {Side::input, Side::output}) {
    const std::size_t length = KIV_TRY(image_length(call, side));
    for (std::size_t position = 0; position < slices_of(call, side).size(); ++position) {
      KIV_TRY(locate(arena_size, pages, call, side, position, length));
    }
  }
  return {};
}

std::expected<std::vector<HostBatchRange>, DriverError> checked_batch_ranges(
    const HostCall& call, std::span<const std::uint32_t> batch_ends, std::size_t slice_count,
    std::string_view kind) {
  std::uint32_t previous = 0;
  for (const std::uint32_t end : batch_ends) {
    if (end <= previous || end > slice_count) {
      return std::unexpected(DriverError::invalid(
          fmt::format("host call {}: invalid {} batch boundary {}", call.name, kind, end)));
    }
    previous = end;
  }
  return host_batch_ranges(batch_ends, slice_count);
}

std::expected<void, DriverError> copy_input(std::span<std::uint8_t> arena, const HostPageMap& pages,
                                            const HostCall& call,
                                            std::span<const std::uint8_t> input) {
  const std::size_t length = KIV_TRY(image_length(call, Side::input));
  if (input.size() != length) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call.name, length)));
  }
  for (std::size_t position = 0; position < call.inputs.size(); ++position) {
    const std::size_t offset =
        KIV_TRY(locate(arena.size(), pages, call, Side::input, position, input.size()));
    const HostSlice& slice = call.inputs[position];
    copy_bytes(arena.data() + offset, input.data() + slice.file_offset, slice.size);
  }
  return {};
}

std::expected<void, DriverError> poison_output(std::span<std::uint8_t> arena,
                                               const HostPageMap& pages, const HostCall& call) {
  const std::size_t length = KIV_TRY(image_length(call, Side::output));
  for (std::size_t position = 0; position < call.outputs.size(); ++position) {
    const std::size_t offset =
        KIV_TRY(locate(arena.size(), pages, call, Side::output, position, length));
    std::fill_n(arena.data() + offset, call.outputs[position].size, kOutputPoison);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, DriverError> copy_output(
    std::span<const std::uint8_t> arena, const HostPageMap& pages, const HostCall& call) {
  std::vector<std::uint8_t> image = KIV_TRY(make_output_image(call));
  KIV_TRY(copy_output(arena, pages, call, image));
  return image;
}

std::expected<void, DriverError> copy_output(std::span<const std::uint8_t> arena,
                                             const HostPageMap& pages, const HostCall& call,
                                             std::span<std::uint8_t> image) {
  // Nothing of the arena is read before the synchronization that preceded this call.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t position = 0; position < call.outputs.size(); ++position) {
    const std::size_t offset =
        KIV_TRY(locate(arena.size(), pages, call, Side::output, position, image.size()));
    const HostSlice& slice = call.outputs[position];
    copy_bytes(image.data() + slice.file_offset, arena.data() + offset, slice.size);
  }
  return {};
}

std::expected<void, DriverError> copy_input_slice(std::span<std::uint8_t> arena,
                                                  const HostPageMap& pages, const HostCall& call,
                                                  std::size_t position,
                                                  std::span<const std::uint8_t> input) {
  const std::size_t offset =
      KIV_TRY(locate(arena.size(), pages, call, Side::input, position, input.size()));
  const HostSlice& slice = call.inputs[position];
  copy_bytes(arena.data() + offset, input.data() + slice.file_offset, slice.size);
  return {};
}

std::expected<void, DriverError> capture_output_slice(std::span<const std::uint8_t> arena,
                                                      const HostPageMap& pages,
                                                      const HostCall& call, std::size_t position,
                                                      StreamedOutput& streamed) {
  const std::size_t offset =
      KIV_TRY(locate(arena.size(), pages, call, Side::output, position, streamed.image.size()));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const HostSlice& slice = call.outputs[position];
  copy_bytes(streamed.image.data() + slice.file_offset, arena.data() + offset, slice.size);
  ++streamed.captured;
  return {};
}

std::vector<HostBatchRange> host_batch_ranges(std::span<const std::uint32_t> batch_ends,
                                              std::size_t slice_count) {
  std::vector<HostBatchRange> ranges;
  if (batch_ends.empty()) {
    ranges.reserve(slice_count);
    for (std::size_t slice = 0; slice < slice_count; ++slice) ranges.push_back({slice, slice + 1});
    return ranges;
  }
  ranges.reserve(batch_ends.size());
  std::size_t begin = 0;
  for (const std::uint32_t end : batch_ends) {
    ranges.push_back({begin, end});
    begin = end;
  }
  return ranges;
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

}  // namespace kiv::driver
