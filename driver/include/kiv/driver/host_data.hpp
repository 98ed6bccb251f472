// Host call data movement: the free functions that place a call's input image in the host
// page arena, poison its output areas, read its output image back, move single slices for
// streaming calls, split slices into batches and decide whether a call streams. None of them
// touches the device.
//
// Every slice is checked before a byte of it moves: its page must be in the page map, lie
// inside the arena, hold the slice, and the slice must lie inside its image. A table that
// breaks this (one that did not pass package validation) is refused with Invalid, and no byte
// outside the arena, the input image or the output image is read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "kiv/driver/driver_error.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

// Where one host page lies in the session's arena.
struct HostPageRange {
  std::size_t offset = 0;  // a multiple of the system page size
  std::size_t size = 0;    // HostPage::size, unchanged
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

// Page index to the page's place in the arena.
using HostPageMap = std::map<std::uint32_t, HostPageRange>;

// Output collected by a streaming invocation: the call's output image and how many of its
// output slices it holds. Batches are captured in order, so those are always the first
// `captured` slices.
struct StreamedOutput {
  std::vector<std::uint8_t> image;
  std::size_t captured = 0;
};

// A half-open range [begin, end) of slice positions in a call's inputs or outputs.
struct HostBatchRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const HostBatchRange&, const HostBatchRange&) = default;
};

// Every byte of every output slice is set to this before an ordinary call.
inline constexpr std::uint8_t kOutputPoison = 0xA5;

// Lengths of the call's input and output images: the largest file_offset + size over its
// inputs (outputs), 0 when it has none. Invalid when a sum does not fit 64 bits.
[[nodiscard]] std::expected<std::size_t, DriverError> host_input_length(
    const package::HostCall& call);
[[nodiscard]] std::expected<std::size_t, DriverError> host_output_length(
    const package::HostCall& call);

// Copies the input image into the pages, one copy per slice, in slice order. The image must
// be exactly host_input_length bytes ("{name} expects {n} bytes"). A refused slice leaves the
// slices before it copied. No barrier: the command word's barrier publishes the input.
[[nodiscard]] std::expected<void, DriverError> copy_input(std::span<std::uint8_t> arena,
                                                          const HostPageMap& pages,
                                                          const package::HostCall& call,
                                                          std::span<const std::uint8_t> input);

// Fills every output slice in the pages with kOutputPoison.
[[nodiscard]] std::expected<void, DriverError> poison_output(std::span<std::uint8_t> arena,
                                                             const HostPageMap& pages,
                                                             const package::HostCall& call);

// A full barrier, then the output image read from the pages slice by slice (a later slice
// wins where slices overlap in the image); bytes no slice covers are 0.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> copy_output(
    std::span<const std::uint8_t> arena, const HostPageMap& pages, const package::HostCall& call);
// The same into `image`, a zero-filled image of the call's output length made beforehand.
[[nodiscard]] std::expected<void, DriverError> copy_output(std::span<const std::uint8_t> arena,
                                                           const HostPageMap& pages,
                                                           const package::HostCall& call,
                                                           std::span<std::uint8_t> image);

// Copies input slice `position` of the call into the pages. No length test and no barrier.
[[nodiscard]] std::expected<void, DriverError> copy_input_slice(
    std::span<std::uint8_t> arena, const HostPageMap& pages, const package::HostCall& call,
    std::size_t position, std::span<const std::uint8_t> input);

// A full barrier, then output slice `position` of the call copied from the pages into the
// streamed image, and one more slice counted as captured.
[[nodiscard]] std::expected<void, DriverError> capture_output_slice(
    std::span<const std::uint8_t> arena, const HostPageMap& pages, const package::HostCall& call,
    std::size_t position, StreamedOutput& streamed);

// Batches over `slice_count` slices: one per slice when `batch_ends` is empty, otherwise from
// the previous end (0 at first) to each end in turn; the slice count is then not consulted.
std::vector<HostBatchRange> host_batch_ranges(std::span<const std::uint32_t> batch_ends,
                                              std::size_t slice_count);

// True when two slices of the call (inputs and outputs alike) share a byte of one page, or a
// zero-size slice lies strictly inside another slice of its page. Such a call streams.
bool host_call_reuses_storage(const package::HostCall& call);

}  // namespace kiv::driver
