/*
 * Computes a call's output image from the input bytes, the key and, for running_xor, the number of
 * earlier calls, while writes_output_byte tells which of the computed bytes are to reach the
 * pages.
 */
#include "program_operation.hpp"

namespace kiv::emulator {

namespace {

// Takes the top byte of a 32-bit product that wraps: position 0 with key 1 gives 0x9E3779B1, so
// 0x9E.
std::uint8_t mix(std::uint64_t position, std::uint32_t key) {
  const std::uint32_t sum = static_cast<std::uint32_t>(position) + key;
  return static_cast<std::uint8_t>((sum * 2654435761u) >> 24);
}

std::uint32_t fnv1a(std::span<const std::uint8_t> bytes, std::uint32_t key) {
  std::uint32_t hash = 2166136261u ^ key;
  for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 16777619u;
  return hash;
}

// out[j] = in[j mod n] XOR mix(j, key).
void xor_positions(std::span<const std::uint8_t> input, std::uint32_t key,
                   std::span<std::uint8_t> output) {
  for (std::size_t j = 0; j < output.size(); ++j) {
    const std::uint8_t in = input.empty() ? 0 : input[j % input.size()];
    output[j] = in ^ mix(j, key);
  }
}

}  // namespace

void compute_output(const ProgramCall& call, std::span<const std::uint8_t> input,
                    std::uint64_t earlier_calls, std::span<std::uint8_t> output) {
  switch (call.operation) {
    case Operation::xor_position:
    case Operation::even_bytes:
      xor_positions(input, call.key, output);
      return;
    case Operation::running_xor:
      // Key 5 after two earlier calls works as key 7.
      xor_positions(input, call.key + static_cast<std::uint32_t>(earlier_calls), output);
      return;
    case Operation::checksum: {
      const std::uint32_t hash = fnv1a(input, call.key);
      for (std::size_t j = 0; j < output.size(); ++j) {
        // Repeats the four bytes of the hash, lowest first: output[5] holds bits 8 to 15.
        output[j] = static_cast<std::uint8_t>(hash >> (8 * (j % 4)));
      }
      return;
    }
  }
}

bool writes_output_byte(Operation operation, std::uint64_t position) {
  return operation != Operation::even_bytes || position % 2 == 0;
}

}  // namespace kiv::emulator
