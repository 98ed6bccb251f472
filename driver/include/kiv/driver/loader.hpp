// The application loader: installs the secondary bootloader on the tiles through the hardware
// autoloader, then streams the application's tile images to it in batches of 64 tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

// Told after each batch the device has acknowledged: tiles handed over so far, and in all.
// Returns whether the load goes on; false stops it there (see Loader::load).
using LoadProgress = std::function<bool(std::size_t loaded_tiles, std::size_t tile_count)>;

class KIV_EXPORT Loader {
 public:
  // Takes the bootloader image from the bootloader ELF (read_bootloader_image). Touches no
  // register. The device must outlive the loader.
  // Error kinds: invalid_input (the bootloader ELF).
  [[nodiscard]] static std::expected<Loader, DriverError> create(
      const Device& device, std::span<const std::uint8_t> bootloader_elf);

  // The padded bootloader image: 1024, 2048, 3072 or 4096 bytes.
  std::span<const std::uint8_t> bootloader() const { return bootloader_; }

  // Uploads the image to the hardware autoloader and starts it twice, the second time for
  // `tile_count` tiles, waiting up to 2 seconds for each start to finish.
  // Error kinds: timeout, cancelled (the stop token).
  [[nodiscard]] std::expected<void, DriverError> install_bootloader(std::size_t tile_count) const;

  // Validates `app`, installs the bootloader, streams every tile through the transport
  // (buffer index 0) in batches of 64, hands over the execute sentinel and then `final_mark`
  // (0 stands for the number of batches), waiting for the device to clear the mark register
  // after each. When `progress` returns false the load stops after that batch and fails with
  // Cancelled("load application after N of M tiles"), as a stopped wait does. The
  // exchange-block windows and CCSR are restored and the transport detached on every way out.
  // Error kinds: invalid_input (the package, the mark), io (the transport buffer and its
  // attachment), timeout, cancelled (the stop token, or `progress`).
  [[nodiscard]] std::expected<void, DriverError> load(const package::Application& app,
                                                      std::uint32_t final_mark,
                                                      const LoadProgress& progress = {}) const;

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace kiv::driver
