// The secondary bootloader image, taken from the bootloader ELF file: the file bytes of its
// one loadable segment at 0x4C000, padded with zeros to whole KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

inline constexpr std::uint64_t kBootloaderAddress = 0x4C000;
inline constexpr std::size_t kDescriptorAreaBytes = 0x1000;
inline constexpr std::size_t kBootloaderGranuleBytes = 0x400;
// The largest bootloader file the tools read: its segment lies in tile memory (624 KiB), and
// the file adds little to it besides headers.
inline constexpr std::size_t kMaxBootloaderFileBytes = 0x100000;

// Parses `bootloader_elf` (32- or 64-bit, either byte order) and returns the padded image:
// 1024, 2048, 3072 or 4096 bytes. Loadable segments at other addresses, or with memory
// size 0, are ignored; the bootloader's segment may not have more file bytes than memory.
// Error kinds: invalid_input.
[[nodiscard]] KIV_EXPORT std::expected<std::vector<std::uint8_t>, DriverError>
read_bootloader_image(std::span<const std::uint8_t> bootloader_elf);

}  // namespace kiv::driver
