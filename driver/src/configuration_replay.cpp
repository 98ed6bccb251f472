/*
 * Writes a configuration image's records to the device's registers in image order, leaving out
 * those aimed at the host synchronization registers, and then clears the synchronization marks.
 */
#include "configuration_format.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/log/log.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";

}  // namespace

std::expected<void, DriverError> Device::replay_configuration(
    std::span<const std::uint8_t> image) const {
  // The count is reported before the image's size is checked.
  trace_operation("replay");
  const std::uint32_t count = KIV_TRY(configuration_record_count(image));
  log::info(kTarget, "replaying device configuration", log::field("register_writes", count));
  // The whole image is checked before the first write, so a malformed one changes no register.
  const ConfigurationImage records = KIV_TRY(ConfigurationImage::parse(image));

  std::uint32_t skipped_host_sync_writes = 0;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const ConfigurationRecord record = records[index];
    // Captured protocol traffic, not configuration.
    if (is_host_sync_register(record.offset)) {
      ++skipped_host_sync_writes;
      continue;
    }
    // The first failing write ends the replay; records already written stay in effect and the
    // marks are not cleared.
    KIV_TRY(write_config(record.offset, record.value));
  }
  KIV_TRY(clear_host_sync_marks());
  log::debug(kTarget, "discarded captured HSP protocol writes",
             log::field("skipped_host_sync_writes", skipped_host_sync_writes));
  return {};
}

}  // namespace kiv::driver
