// What a host call's slices make of it: the lengths of its input and output images, and whether
// two of its slices share page storage, which makes the call stream.
#pragma once

#include <cstdint>
#include <expected>

#include "kiv/base/export.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/package_error.hpp"

namespace kiv::package {

// Lengths of the call's input and output images: the largest file_offset + size over its
// inputs (outputs), 0 when it has none. Invalid("host call {name}: input slice {n} lies outside
// the input image") names the first slice whose end does not fit 64 bits.
[[nodiscard]] KIV_EXPORT std::expected<std::uint64_t, PackageError> host_input_length(
    const HostCall& call);
[[nodiscard]] KIV_EXPORT std::expected<std::uint64_t, PackageError> host_output_length(
    const HostCall& call);

// True when two slices of the call (inputs and outputs alike) share a byte of one page, or a
// zero-size slice lies strictly inside another slice of its page. Such a call streams.
KIV_EXPORT bool host_call_reuses_storage(const HostCall& call);

}  // namespace kiv::package
