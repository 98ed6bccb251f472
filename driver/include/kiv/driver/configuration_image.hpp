// Configuration images: a recorded list of register writes that configures an initialized
// device. Layout, all little-endian 32-bit: "KIVCFG1\0", record count, then per record the
// register offset and the value. Device::replay_configuration applies an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kiv/base/export.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/package/device_facts.hpp"

namespace kiv::driver {

inline constexpr std::size_t kConfigurationHeaderSize = 12;
inline constexpr std::size_t kConfigurationRecordSize = 8;
// The largest image the tools read: every register of the window written eight times over.
inline constexpr std::size_t kMaxConfigurationRecords = 8 * (package::kConfigWindowSize / 4);
inline constexpr std::size_t kMaxConfigurationImageBytes =
    kConfigurationHeaderSize + kMaxConfigurationRecords * kConfigurationRecordSize;

struct ConfigurationRecord {
  std::uint32_t offset;
  std::uint32_t value;

  friend bool operator==(const ConfigurationRecord&, const ConfigurationRecord&) = default;
};

// The records of an image whose header and size are sound, read in place: the bytes must
// outlive the image.
class KIV_EXPORT ConfigurationImage {
 public:
  // Checks the header (Invalid("bad configuration image") when the image is shorter than its
  // header or has another magic) and that exactly the announced records follow
  // (Invalid("bad configuration image size")). Offsets are not checked: replay's register
  // writes check them. Error kinds: invalid_input.
  [[nodiscard]] static std::expected<ConfigurationImage, DriverError> parse(
      std::span<const std::uint8_t> bytes);

  std::size_t size() const { return records_.size() / kConfigurationRecordSize; }
  // Record `index` (below size()), offset and value as stored.
  ConfigurationRecord operator[](std::size_t index) const;

 private:
  explicit ConfigurationImage(std::span<const std::uint8_t> records) : records_(records) {}

  std::span<const std::uint8_t> records_;
};

// True for the two HSP synchronization control registers, whose captured writes replay
// leaves out.
KIV_EXPORT bool is_host_sync_register(std::uint32_t offset);

}  // namespace kiv::driver
