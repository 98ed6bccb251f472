// Configuration images: a recorded list of register writes that configures an initialized
// device. Layout, all little-endian 32-bit: "KIVCFG1\0", record count, then per record the
// register offset and the value. Device::replay_configuration applies an image.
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
inline constexpr std::size_t kConfigurationHeaderSize = 12;
inline constexpr std::size_t kConfigurationRecordSize = 8;
// The largest image the tools read: every register of the window written eight times over.
inline constexpr std::size_t kMaxConfigurationRecords = 8 * (0x80000 / 4);
inline constexpr std::size_t kMaxConfigurationImageBytes =
    kConfigurationHeaderSize + kMaxConfigurationRecords * kConfigurationRecordSize;

struct ConfigurationRecord {
  std::uint32_t offset;
  std::uint32_t value;

  friend bool operator==(const ConfigurationRecord&, const ConfigurationRecord&) = default;
};

// The little-endian 32-bit value at `offset`, or Invalid("truncated data") when fewer than
// four bytes remain there.
std::expected<std::uint32_t, DriverError> read_u32(std::span<const std::uint8_t> bytes,
                                                   std::size_t offset);

// The record count of an image whose header is sound; Invalid("bad configuration image")
// when the image is shorter than its header or has another magic.
std::expected<std::uint32_t, DriverError> configuration_record_count(
    std::span<const std::uint8_t> image);

// Invalid("bad configuration image size") unless the image holds exactly `count` records.
std::expected<void, DriverError> check_configuration_size(std::span<const std::uint8_t> image,
                                                          std::uint32_t count);

// Record `index` of an image (offset and value as stored; the offset is not checked).
std::expected<ConfigurationRecord, DriverError> configuration_record(
    std::span<const std::uint8_t> image, std::uint32_t index);

// True for the two HSP synchronization control registers, whose captured writes replay
// leaves out.
bool is_host_sync_register(std::uint32_t offset);

}  // namespace kiv::driver
