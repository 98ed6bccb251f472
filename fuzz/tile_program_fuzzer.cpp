// Fuzzes parse_tile_program, the emulated device's reading of tile 0 after a load: any bytes
// give a program or a refusal, and a program encodes back to exactly the bytes it was read
// from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kiv/emulator/tile_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> memory(data, size);
  const auto program = kiv::emulator::parse_tile_program(memory);
  if (!program) return 0;
  const std::vector<std::uint8_t> encoded = kiv::emulator::encode_tile_program(*program);
  if (encoded.size() > size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  return 0;
}
