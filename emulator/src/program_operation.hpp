// What a call of the emulated tile program computes: its output image from its input image
// (the operations are described with kiv::emulator::Operation).
#pragma once

#include <cstdint>
#include <span>

#include "kiv/emulator/tile_program.hpp"

namespace kiv::emulator {

// Fills `output` (the call's whole output image) from `input`; `earlier_calls` is the number
// of calls the session ran before this one.
void compute_output(const ProgramCall& call, std::span<const std::uint8_t> input,
                    std::uint64_t earlier_calls, std::span<std::uint8_t> output);

// Whether the operation writes byte `position` of the output image into the pages.
bool writes_output_byte(Operation operation, std::uint64_t position);

}  // namespace kiv::emulator
