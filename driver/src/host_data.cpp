/*
 * Moves bytes between a call's images and the host page arena, and works out slice batches and
 * uncovered output ranges. Each slice pairs an arena offset with an image offset; inputs are
 * copied from image to arena and outputs back the other way. The copies check no bounds themselves
 * and rely on the call having been resolved against this arena. For an ordinary call, input and
 * poison go in before the device runs and the output is copied after it.
 */
#include "host_data.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/try.hpp"

namespace kiv::driver {
namespace {

// memcpy that leaves empty slices alone (their image may have no storage at all).
void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  if (size != 0) std::memcpy(to, from, size);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> make_output_image(std::size_t length) {
  // The length comes from the package's tables; an image larger than memory is an error,
  // not the end of the process.
  try {
    return std::vector<std::uint8_t>(length);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both handlers end here: bad_alloc when the allocation fails, length_error when the length
  // exceeds what a vector can ever hold.
  return std::unexpected(DriverError::io("allocate host call output",
                                         std::make_error_code(std::errc::not_enough_memory)));
}

void copy_input(std::span<std::uint8_t> arena, const ResolvedCall& call,
                std::span<const std::uint8_t> input) {
  for (const SlicePlacement& slice : call.inputs) copy_input_slice(arena, slice, input);
}

void poison_output(std::span<std::uint8_t> arena, const ResolvedCall& call) {
  for (const SlicePlacement& slice : call.outputs) {
    // An output byte that nothing writes during the call then reads as the poison value instead of
    // as leftovers of an earlier call.
    std::fill_n(arena.data() + slice.arena_offset, slice.size, kOutputPoison);
  }
}

std::expected<std::vector<std::uint8_t>, DriverError> copy_output(
    std::span<const std::uint8_t> arena, const ResolvedCall& call) {
  std::vector<std::uint8_t> image = KIV_TRY(make_output_image(call.output_length));
  copy_output(arena, call, image);
  return image;
}

void copy_output(std::span<const std::uint8_t> arena, const ResolvedCall& call,
                 std::span<std::uint8_t> image) {
  // Nothing of the arena is read before the synchronization that preceded this call.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const SlicePlacement& slice : call.outputs) {
    copy_bytes(image.data() + slice.image_offset, arena.data() + slice.arena_offset, slice.size);
  }
}

// Sweeps the slices by image offset and notes each jump past the bytes covered so far. With an
// output length of 100 and slices at 0 (30 bytes), 10 (5 bytes) and 40 (20 bytes), the gaps are 10
// bytes at 30 and 40 bytes at 60.
std::vector<ImageRange> uncovered_output(const ResolvedCall& call) {
  std::vector<ImageRange> covered;
  covered.reserve(call.outputs.size());
  for (const SlicePlacement& slice : call.outputs) {
    covered.push_back({slice.image_offset, slice.size});
  }
  std::ranges::sort(covered, {}, &ImageRange::offset);
  std::vector<ImageRange> gaps;
  std::size_t end = 0;  // of the bytes covered so far
  for (const ImageRange& range : covered) {
    if (range.offset > end) gaps.push_back({end, range.offset - end});
    // The maximum matters for nested slices: the one ending at 15 must not pull the end back from
    // 30, or covered bytes would be reported as a gap.
    end = std::max(end, range.offset + range.size);
  }
  if (call.output_length > end) gaps.push_back({end, call.output_length - end});
  return gaps;
}

void copy_input_slice(std::span<std::uint8_t> arena, const SlicePlacement& slice,
                      std::span<const std::uint8_t> input) {
  copy_bytes(arena.data() + slice.arena_offset, input.data() + slice.image_offset, slice.size);
}

void capture_output_slice(std::span<const std::uint8_t> arena, const SlicePlacement& slice,
                          std::span<std::uint8_t> image) {
  // Each capture has its own fence, because streaming reads slices one at a time; copy_output
  // needs just one for all its slices.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  copy_bytes(image.data() + slice.image_offset, arena.data() + slice.arena_offset, slice.size);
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
    // Ends {2, 5} give {0, 2} and {2, 5}. The ends are used as they come, so they must already be
    // in order and within the slices.
    ranges.push_back({begin, end});
    begin = end;
  }
  return ranges;
}

std::expected<std::vector<HostBatchRange>, DriverError> checked_batch_ranges(
    const package::HostCall& call, const std::vector<std::uint32_t>& batch_ends,
    std::size_t slice_count, std::string_view kind) {
  // Validated before any range is built, because host_batch_ranges would turn ends {5, 2} into a
  // range that runs backwards.
  if (auto checked = package::validate_host_batch_ends(call, kind, batch_ends, slice_count);
      !checked) {
    return std::unexpected(DriverError::invalid(std::string(checked.error().invalid_message())));
  }
  return host_batch_ranges(batch_ends, slice_count);
}

}  // namespace kiv::driver
