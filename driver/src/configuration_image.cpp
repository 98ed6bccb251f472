/*
 * Checks and decodes configuration images: a magic, a little-endian record count, then records of
 * two 32-bit words. parse accepts an image only when its header is sound and its length matches
 * the count exactly, and operator[] relies on that when it decodes a record without further
 * checks.
 */
#include "kiv/driver/configuration_image.hpp"

#include <algorithm>

#include "configuration_format.hpp"
#include "kiv/base/try.hpp"
#include "little_endian.hpp"
#include "registers.hpp"

namespace kiv::driver {

std::expected<std::uint32_t, DriverError> read_u32(std::span<const std::uint8_t> bytes,
                                                   std::size_t offset) {
  // The offset is compared first because the subtraction would wrap for an offset past the end.
  // With 10 bytes and offset 8, only 2 remain and the read is refused.
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  return load_le32(bytes.data() + offset);
}

std::expected<std::uint32_t, DriverError> configuration_record_count(
    std::span<const std::uint8_t> image) {
  // The length test must come first, as the comparison reads the magic's 8 bytes from the image.
  if (image.size() < kConfigurationHeaderSize ||
      !std::equal(kConfigurationMagic.begin(), kConfigurationMagic.end(), image.begin())) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  return read_u32(image, kConfigurationMagic.size());
}

std::expected<ConfigurationImage, DriverError> ConfigurationImage::parse(
    std::span<const std::uint8_t> bytes) {
  const std::uint32_t count = KIV_TRY(configuration_record_count(bytes));
  // Computed in 64 bits so that a huge count cannot wrap round to a small size that happens to
  // match.
  const std::uint64_t expected =
      kConfigurationHeaderSize + std::uint64_t{count} * kConfigurationRecordSize;
  if (bytes.size() != expected) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  return ConfigurationImage(bytes.subspan(kConfigurationHeaderSize));
}

ConfigurationRecord ConfigurationImage::operator[](std::size_t index) const {
  // The index is not checked here; it must be below size().
  const std::uint8_t* record = records_.data() + index * kConfigurationRecordSize;
  return ConfigurationRecord{load_le32(record), load_le32(record + 4)};
}

bool is_host_sync_register(std::uint32_t offset) {
  return offset == registers::kMarkRegister || offset == registers::kHostSyncRegister;
}

}  // namespace kiv::driver
