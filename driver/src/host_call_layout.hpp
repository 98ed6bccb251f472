// Checks of a host call's tables that the session makes before it moves any byte of a call,
// so that a call whose tables did not pass package validation is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/driver/driver_error.hpp"
#include "kiv/driver/host_data.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

// A zero-filled output image: the largest file_offset + size over the outputs, 0 when there
// are none. An image the process cannot hold is Io "allocate host call output".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> make_output_image(
    const package::HostCall& call);

// Checks every input slice, then every output slice, as the movers of host_data.hpp do,
// without moving a byte.
[[nodiscard]] std::expected<void, DriverError> check_host_slices(std::size_t arena_size,
                                                                 const HostPageMap& pages,
                                                                 const package::HostCall& call);

// The call's batches over `slice_count` slices; Invalid when a boundary does not lie after
// the one before it and within the slices.
[[nodiscard]] std::expected<std::vector<HostBatchRange>, DriverError> checked_batch_ranges(
    const package::HostCall& call, std::span<const std::uint32_t> batch_ends,
    std::size_t slice_count, std::string_view kind);

}  // namespace kiv::driver
