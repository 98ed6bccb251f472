#include "resolved_call.hpp"

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "kiv/package/host_call_slices.hpp"

namespace kiv::driver {
namespace {

using package::HostCall;
using package::HostSlice;

constexpr std::uint64_t kCommandWordBytes = 4;

// Whether [offset, offset + size) lies inside [0, limit), without overflowing.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// An image length as the driver refuses it: the package's text as the driver's own.
std::expected<std::size_t, DriverError> image_length(
    const std::expected<std::uint64_t, package::PackageError>& length) {
  if (!length)
    return std::unexpected(DriverError::invalid(std::string(length.error().invalid_message())));
  return *length;
}

// The placements of one side's slices, each checked against its page and the arena.
std::expected<std::vector<SlicePlacement>, DriverError> place(const HostPageMap& pages,
                                                              std::size_t arena_size,
                                                              const HostCall& call,
                                                              std::span<const HostSlice> slices,
                                                              std::string_view side) {
  std::vector<SlicePlacement> placements;
  placements.reserve(slices.size());
  for (std::size_t position = 0; position < slices.size(); ++position) {
    const HostSlice& slice = slices[position];
    const auto found = pages.find(slice.page);
    if (found == pages.end()) {
      return std::unexpected(DriverError::invalid(fmt::format("missing {} page", side)));
    }
    const HostPageRange& page = found->second;
    if (!fits(page.offset, page.size, arena_size)) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "host call {}: page {} lies outside the host page arena", call.name, slice.page)));
    }
    if (!fits(slice.page_offset, slice.size, page.size)) {
      return std::unexpected(
          DriverError::invalid(fmt::format("host call {}: {} slice {} lies outside page {}",
                                           call.name, side, position, slice.page)));
    }
    placements.push_back({page.offset + slice.page_offset, slice.file_offset, slice.size});
  }
  return placements;
}

// Arena offset of the command word.
std::expected<std::size_t, DriverError> command_location(const HostPageMap& pages,
                                                         const package::HostExchange& protocol,
                                                         const HostCall& call) {
  const auto found = pages.find(protocol.command_page);
  if (found == pages.end()) return std::unexpected(DriverError::invalid("missing command page"));
  const HostPageRange& page = found->second;
  if (protocol.command_offset > page.size ||
      page.size - protocol.command_offset < kCommandWordBytes) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "host call {}: command word lies outside page {}", call.name, protocol.command_page)));
  }
  return page.offset + protocol.command_offset;
}

}  // namespace

std::expected<ResolvedCall, DriverError> resolve_host_call(const HostPageMap& pages,
                                                           std::size_t arena_size,
                                                           const package::HostExchange& protocol,
                                                           HostCall call, std::size_t input_size) {
  const std::size_t input_length = KIV_TRY(image_length(package::host_input_length(call)));
  if (input_size != input_length) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call.name, input_length),
                             InvalidReason::input_length, input_length));
  }
  std::vector<SlicePlacement> inputs =
      KIV_TRY(place(pages, arena_size, call, call.inputs, "input"));
  const std::size_t output_length = KIV_TRY(image_length(package::host_output_length(call)));
  std::vector<SlicePlacement> outputs =
      KIV_TRY(place(pages, arena_size, call, call.outputs, "output"));
  const std::size_t command_offset = KIV_TRY(command_location(pages, protocol, call));
  return ResolvedCall{std::move(call), std::move(inputs), std::move(outputs), output_length,
                      command_offset};
}

}  // namespace kiv::driver
