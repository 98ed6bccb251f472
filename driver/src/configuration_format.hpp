// The parts of the configuration image format that replay and ConfigurationImage share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

inline constexpr std::array<std::uint8_t, 8> kConfigurationMagic{'K', 'I', 'V', 'C',
                                                                 'F', 'G', '1', 0};

// The little-endian 32-bit value at `offset`, or Invalid("truncated data") when fewer than
// four bytes remain there.
[[nodiscard]] std::expected<std::uint32_t, DriverError> read_u32(
    std::span<const std::uint8_t> bytes, std::size_t offset);

// The record count of an image whose header is sound; Invalid("bad configuration image")
// when the image is shorter than its header or has another magic.
[[nodiscard]] std::expected<std::uint32_t, DriverError> configuration_record_count(
    std::span<const std::uint8_t> image);

}  // namespace kiv::driver
