// Fuzzes ConfigurationImage::parse, the one parser of configuration images (replay and
// `kiv config show` both use it): any input gives records or an error, a parsed image holds
// exactly the records its size allows, each record is the two little-endian words at its
// place, and a second parse agrees with the first.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kiv/driver/configuration_image.hpp"

namespace {

using kiv::driver::ConfigurationImage;
using kiv::driver::ConfigurationRecord;

std::uint32_t le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto image = ConfigurationImage::parse(bytes);
  const auto again = ConfigurationImage::parse(bytes);
  if (image.has_value() != again.has_value()) std::abort();
  if (!image) {
    if (image.error() != again.error()) std::abort();
    return 0;
  }
  using kiv::driver::kConfigurationHeaderSize;
  using kiv::driver::kConfigurationRecordSize;
  if (kConfigurationHeaderSize + image->size() * kConfigurationRecordSize != size) std::abort();
  if (le32(data + 8) != image->size()) std::abort();
  for (std::size_t index = 0; index < image->size(); ++index) {
    const std::uint8_t* record = data + kConfigurationHeaderSize + index * kConfigurationRecordSize;
    if ((*image)[index] != ConfigurationRecord{le32(record), le32(record + 4)}) std::abort();
  }
  return 0;
}
