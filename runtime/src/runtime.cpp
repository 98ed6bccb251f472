#include "kiv/runtime/runtime.hpp"

#include <utility>

namespace kiv::runtime {

std::expected<Runtime, RuntimeError> Runtime::open(std::string_view device_path,
                                                   std::span<const std::uint8_t> configuration) {
  if (auto blocked = driver::block_device_interrupt_signals(); !blocked) {
    return std::unexpected(RuntimeError(std::move(blocked.error())));
  }
  auto device = driver::Device::open(device_path);
  if (!device) return std::unexpected(RuntimeError(std::move(device.error())));
  // Returning early below releases the device.
  if (auto initialized = device->initialize(); !initialized) {
    return std::unexpected(RuntimeError(std::move(initialized.error())));
  }
  if (auto replayed = device->replay_configuration(configuration); !replayed) {
    return std::unexpected(RuntimeError(std::move(replayed.error())));
  }
  return Runtime(std::move(*device));
}

}  // namespace kiv::runtime
