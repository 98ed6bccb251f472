/*
 * Turns one emulated tile program into both halves of an application: the encoded image on tile 0
 * and the host-exchange tables copied from the same program, so the two agree. A separate function
 * computes the expected answer of the XOR operation for comparison.
 */
#include "kiv/testing/emulated_application.hpp"

namespace kiv::testing {
namespace {

constexpr std::uint32_t kImageBase = emulator::kTileProgramAddress;

std::vector<package::HostSlice> host_slices(const std::vector<emulator::ProgramSlice>& slices) {
  std::vector<package::HostSlice> result;
  for (const emulator::ProgramSlice& slice : slices) {
    result.push_back({slice.page, slice.page_offset, slice.file_offset, slice.size});
  }
  return result;
}

}  // namespace

package::HostExchange host_exchange_for(const emulator::TileProgram& program,
                                        std::span<const std::string> names) {
  package::HostExchange exchange;
  exchange.startup_mark = 1;
  exchange.command_page = program.command_page;
  exchange.command_offset = program.command_offset;
  // One pass fills both lists, so the attach order names each page entry once, in the program's
  // order.
  for (const emulator::ProgramPage& page : program.pages) {
    exchange.pages.push_back({page.index, page.size});
    exchange.attach_order.push_back(page.index);
  }
  // Stops at the shorter of the two lists: three calls with two names give two host calls, and the
  // third call gets no entry.
  for (std::size_t k = 0; k < program.calls.size() && k < names.size(); ++k) {
    const emulator::ProgramCall& call = program.calls[k];
    package::HostCall host_call;
    host_call.name = names[k];
    host_call.command = call.command;
    host_call.phases = call.phases;
    host_call.inputs = host_slices(call.inputs);
    host_call.outputs = host_slices(call.outputs);
    host_call.input_batch_ends = call.input_batch_ends;
    host_call.output_batch_ends = call.output_batch_ends;
    exchange.calls.push_back(std::move(host_call));
  }
  return exchange;
}

package::Application emulated_application(const emulator::TileProgram& program,
                                          std::span<const std::string> names,
                                          std::uint32_t tile_count) {
  package::Application application;
  for (std::uint32_t physical = 0; physical < tile_count; ++physical) {
    // Tiles other than 0 get 100 copies of the low byte of their number, so tile 5 is filled with
    // 5 and tile 300 with 300 - 256 = 44. Tiles 256 apart therefore carry equal data.
    std::vector<std::uint8_t> data = physical == 0
                                         ? emulator::encode_tile_program(program)
                                         : std::vector<std::uint8_t>(100, physical & 0xFF);
    // Taken before the vector is moved into the segment below, because its size can't be relied on
    // after the move.
    const auto size = static_cast<std::uint32_t>(data.size());
    application.tiles.push_back(package::TileImage{
        physical, kImageBase, 0, 0, {package::Segment{kImageBase, size, std::move(data), 0}}});
  }
  application.host_exchange = host_exchange_for(program, names);
  return application;
}

std::vector<std::uint8_t> xor_position_output(std::span<const std::uint8_t> input,
                                              std::size_t length, std::uint32_t key) {
  std::vector<std::uint8_t> output(length);
  for (std::size_t j = 0; j < length; ++j) {
    // The multiplication wraps modulo 2^32 and the top byte of the result is the mask. For j = 0
    // and key = 1 the product is 0x9E3779B1, so the mask is 0x9E and an input byte of 0x01 becomes
    // 0x9F.
    const std::uint32_t product = (static_cast<std::uint32_t>(j) + key) * 2654435761u;
    // Input shorter than the output repeats: with 3 input bytes, output byte 4 uses input byte 1.
    // Empty input counts as zeros, and testing for it first avoids a modulo by zero.
    const std::uint8_t in = input.empty() ? 0 : input[j % input.size()];
    output[j] = static_cast<std::uint8_t>(in ^ (product >> 24));
  }
  return output;
}

}  // namespace kiv::testing
