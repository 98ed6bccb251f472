// Applications the emulated device runs: tile 0 carries an emulated tile program, and the
// host-exchange tables say the same as the program, so a host session over them gets the
// program's answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kiv/emulator/tile_program.hpp"
#include "kiv/package/application.hpp"

namespace kiv::testing {

// The host's tables for `program`: its pages (attached in the program's order), its command
// word, and call k named `names[k]` with the program's command, phases, slices and batch
// ends. The start-up mark is 1.
package::HostExchange host_exchange_for(const emulator::TileProgram& program,
                                        std::span<const std::string> names);

// `tile_count` tiles (a multiple of 64), each with one segment at the image base: tile 0
// holds the encoded program, the others 100 bytes of their own; the host exchange is
// host_exchange_for(program, names).
package::Application emulated_application(const emulator::TileProgram& program,
                                          std::span<const std::string> names,
                                          std::uint32_t tile_count = 64);

// What Operation::xor_position answers with a `length`-byte output image for `input`,
// computed here independently of the emulator.
std::vector<std::uint8_t> xor_position_output(std::span<const std::uint8_t> input,
                                              std::size_t length, std::uint32_t key);

}  // namespace kiv::testing
