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

std::expected<void, RuntimeError> Runtime::load(const package::Application& application,
                                                std::span<const std::uint8_t> bootloader,
                                                std::uint32_t final_mark,
                                                const driver::LoadProgress& progress) const {
  {
    auto loader = driver::Loader::create(device_, bootloader);
    if (!loader) return std::unexpected(RuntimeError(std::move(loader.error())));
    if (auto loaded = loader->load(application, final_mark, progress); !loaded) {
      return std::unexpected(RuntimeError(std::move(loaded.error())));
    }
  }  // the loader is released before the configuration writes
  for (const package::DeviceConfigWrite& write : application.device_config_writes) {
    if (auto written = device_.write_config(write.offset, write.value); !written) {
      return std::unexpected(RuntimeError(std::move(written.error())));
    }
  }
  return {};
}

std::expected<driver::HostSession, RuntimeError> Runtime::host_session(
    const package::Application& application) const {
  auto session = driver::HostSession::create(device_, application.host_exchange);
  if (!session) return std::unexpected(RuntimeError(std::move(session.error())));
  return std::move(*session);
}

}  // namespace kiv::runtime
