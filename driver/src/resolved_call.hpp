// A host call resolved against the session's arena once, before any byte of it moves: every
// slice checked and turned into arena and image offsets, and the command word's place found.
// A call whose tables did not pass package validation is refused whole, so that the data
// movers (host_data.hpp) never read or write a byte outside the arena or an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "host_page_arena.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

// One slice: `size` bytes at `arena_offset` in the arena and at `image_offset` in its image.
struct SlicePlacement {
  std::size_t arena_offset = 0;
  std::size_t image_offset = 0;
  std::size_t size = 0;
  friend bool operator==(const SlicePlacement&, const SlicePlacement&) = default;
};

struct ResolvedCall {
  package::HostCall call;
  std::vector<SlicePlacement> inputs;   // in the order of call.inputs
  std::vector<SlicePlacement> outputs;  // in the order of call.outputs
  std::size_t output_length = 0;        // of the output image
  std::size_t command_offset = 0;       // of the command word in the arena
};

// Resolves `call` for an input image of `input_size` bytes, in this order: the input image's
// length ("{name} expects {n} bytes"), each input slice, the output image's length, each output
// slice, then the protocol's command word. A slice's page must be in `pages` ("missing input
// page", "missing output page") and inside the arena, and the slice inside its page.
[[nodiscard]] std::expected<ResolvedCall, DriverError> resolve_host_call(
    const HostPageMap& pages, std::size_t arena_size, const package::HostExchange& protocol,
    package::HostCall call, std::size_t input_size);

}  // namespace kiv::driver
