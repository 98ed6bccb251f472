/*
 * Xors in each byte, then multiplies modulo 2^64; empty input yields the starting value.
 */
#include "fnv1a64.hpp"

namespace kiv::driver {

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3;
  }
  return hash;
}

}  // namespace kiv::driver
