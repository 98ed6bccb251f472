// FNV-1a, 64 bits: the checksum of the register trace's bulk records.
#pragma once

#include <cstdint>
#include <span>

namespace kiv::driver {

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

}  // namespace kiv::driver
