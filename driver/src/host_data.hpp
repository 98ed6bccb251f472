// Host call data movement: the free functions that place a call's input image in the host
// page arena, poison its output areas, read its output image back, move single slices for
// streaming calls, and split slices into batches. None of them touches the device.
//
// They move the slices of a ResolvedCall, checked once against the arena they are given: the
// input image must be the one its length was checked for, and an output image must hold the
// call's output length. Within those, no byte outside the arena or an image is read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/driver/driver_error.hpp"
#include "kiv/package/application.hpp"
#include "resolved_call.hpp"

namespace kiv::driver {

// A half-open range [begin, end) of slice positions in a call's inputs or outputs.
struct HostBatchRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const HostBatchRange&, const HostBatchRange&) = default;
};

// Every byte of every output slice is set to this before an ordinary call.
inline constexpr std::uint8_t kOutputPoison = 0xA5;

// A zero-filled output image of `length` bytes. An image the process cannot hold is Io
// "allocate host call output".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> make_output_image(
    std::size_t length);

// Copies the input image into the pages, one copy per slice, in slice order. No barrier: the
// command word's barrier publishes the input.
void copy_input(std::span<std::uint8_t> arena, const ResolvedCall& call,
                std::span<const std::uint8_t> input);

// Fills every output slice in the pages with kOutputPoison.
void poison_output(std::span<std::uint8_t> arena, const ResolvedCall& call);

// A full barrier, then the output image read from the pages slice by slice (a later slice
// wins where slices overlap in the image); bytes no slice covers are 0.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> copy_output(
    std::span<const std::uint8_t> arena, const ResolvedCall& call);
// The same into `image`, a zero-filled image of the call's output length made beforehand.
void copy_output(std::span<const std::uint8_t> arena, const ResolvedCall& call,
                 std::span<std::uint8_t> image);

// A range of bytes of an output image.
struct ImageRange {
  std::size_t offset = 0;
  std::size_t size = 0;
  friend bool operator==(const ImageRange&, const ImageRange&) = default;
};

// The ranges of the call's output image that no output slice covers, in image order.
std::vector<ImageRange> uncovered_output(const ResolvedCall& call);

// Copies one input slice into the pages. No barrier.
void copy_input_slice(std::span<std::uint8_t> arena, const SlicePlacement& slice,
                      std::span<const std::uint8_t> input);

// A full barrier, then one output slice copied from the pages into the output image.
void capture_output_slice(std::span<const std::uint8_t> arena, const SlicePlacement& slice,
                          std::span<std::uint8_t> image);

// Batches over `slice_count` slices: one per slice when `batch_ends` is empty, otherwise from
// the previous end (0 at first) to each end in turn; the slice count is then not consulted.
std::vector<HostBatchRange> host_batch_ranges(std::span<const std::uint32_t> batch_ends,
                                              std::size_t slice_count);

// The same, after checking the ends by the package's batch-boundary rule
// (package::validate_host_batch_ends); Invalid with its text when they break it.
[[nodiscard]] std::expected<std::vector<HostBatchRange>, DriverError> checked_batch_ranges(
    const package::HostCall& call, const std::vector<std::uint32_t>& batch_ends,
    std::size_t slice_count, std::string_view kind);

}  // namespace kiv::driver
