#include "kiv/driver/configuration_replay.hpp"

#include <algorithm>
#include <utility>

#include "kiv/driver/device.hpp"
#include "kiv/driver/registers.hpp"
#include "kiv/log/log.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";

}  // namespace

std::expected<std::uint32_t, DriverError> read_u32(std::span<const std::uint8_t> bytes,
                                                   std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::expected<std::uint32_t, DriverError> configuration_record_count(
    std::span<const std::uint8_t> image) {
  if (image.size() < kConfigurationHeaderSize ||
      !std::equal(kConfigurationMagic.begin(), kConfigurationMagic.end(), image.begin())) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  return read_u32(image, kConfigurationMagic.size());
}

std::expected<void, DriverError> check_configuration_size(std::span<const std::uint8_t> image,
                                                          std::uint32_t count) {
  const std::uint64_t expected =
      kConfigurationHeaderSize + std::uint64_t{count} * kConfigurationRecordSize;
  if (image.size() != expected) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  return {};
}

std::expected<ConfigurationRecord, DriverError> configuration_record(
    std::span<const std::uint8_t> image, std::uint32_t index) {
  const std::size_t position =
      kConfigurationHeaderSize + std::size_t{index} * kConfigurationRecordSize;
  auto offset = read_u32(image, position);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto value = read_u32(image, position + 4);
  if (!value) return std::unexpected(std::move(value.error()));
  return ConfigurationRecord{*offset, *value};
}

bool is_host_sync_register(std::uint32_t offset) {
  return offset == registers::kHspMark || offset == registers::kHsp3030;
}

std::expected<void, DriverError> Device::replay_configuration(
    std::span<const std::uint8_t> image) const {
  auto count = configuration_record_count(image);
  if (!count) return std::unexpected(std::move(count.error()));
  log::info(kTarget, "replaying device configuration", log::field("register_writes", *count));
  if (auto sized = check_configuration_size(image, *count); !sized) return sized;

  std::uint32_t skipped_host_sync_writes = 0;
  for (std::uint32_t index = 0; index < *count; ++index) {
    auto record = configuration_record(image, index);
    if (!record) return std::unexpected(std::move(record.error()));
    // Captured protocol traffic, not configuration.
    if (is_host_sync_register(record->offset)) {
      ++skipped_host_sync_writes;
      continue;
    }
    if (auto written = write_config(record->offset, record->value); !written) return written;
  }
  if (auto cleared = clear_host_sync_marks(); !cleared) return cleared;
  log::debug(kTarget, "discarded captured HSP protocol writes",
             log::field("skipped_host_sync_writes", skipped_host_sync_writes));
  return {};
}

}  // namespace kiv::driver
