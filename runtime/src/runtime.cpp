#include "kiv/runtime/runtime.hpp"

#include <utility>

#include "kiv/base/read_file.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "kiv/package/device_limits.hpp"

namespace kiv::runtime {
namespace {

// The bytes of `path`, at most `max_bytes`; a failure is Io `operation`.
std::expected<std::vector<std::uint8_t>, RuntimeError> read_input_file(
    const std::filesystem::path& path, std::uint64_t max_bytes, std::string_view operation) {
  auto bytes = base::read_file(path, max_bytes);
  if (!bytes) return std::unexpected(driver::DriverError::io(operation, bytes.error()));
  return std::move(*bytes);
}

}  // namespace

std::expected<Runtime, RuntimeError> Runtime::open(std::string_view device_path,
                                                   std::span<const std::uint8_t> configuration,
                                                   std::shared_ptr<driver::RegisterTrace> trace) {
  KIV_TRY(driver::block_device_interrupt_signals());
  driver::Device device = KIV_TRY(driver::Device::open(device_path, std::move(trace)));
  // Returning early below releases the device.
  KIV_TRY(device.initialize());
  KIV_TRY(device.replay_configuration(configuration));
  return Runtime(std::move(device));
}

std::expected<Runtime, RuntimeError> Runtime::open(
    std::string_view device_path, const std::filesystem::path& configuration_file) {
  const auto configuration = KIV_TRY(read_input_file(
      configuration_file, driver::kMaxConfigurationImageBytes, "read configuration image"));
  return open(device_path, configuration);
}

std::expected<void, RuntimeError> Runtime::load(const package::Application& application,
                                                std::span<const std::uint8_t> bootloader,
                                                std::uint32_t final_mark,
                                                const driver::LoadProgress& progress) const {
  // A package the device cannot run, or a mark it cannot carry, is refused before the device
  // is touched rather than part-way through the load or the session; a package that breaks
  // the package rules is told so first.
  if (auto valid = application.validate(); !valid) {
    return std::unexpected(driver::DriverError(std::move(valid.error())));
  }
  if (const auto problems = package::device_limit_problems(application); !problems.empty()) {
    return std::unexpected(driver::DriverError::invalid(problems.front()));
  }
  if (final_mark > package::kMaxMark) {
    return std::unexpected(driver::DriverError::invalid("HSP mark out of range"));
  }
  {
    const driver::Loader loader = KIV_TRY(driver::Loader::create(device_, bootloader));
    KIV_TRY(loader.load(application, final_mark, progress));
  }  // the loader is released before the configuration writes
  device_.trace_operation("package configuration");
  for (const package::DeviceConfigWrite& write : application.device_config_writes) {
    KIV_TRY(device_.write_config(write.offset, write.value));
  }
  return {};
}

std::expected<void, RuntimeError> Runtime::load(const package::Application& application,
                                                const std::filesystem::path& bootloader_file,
                                                const driver::LoadProgress& progress) const {
  const auto bootloader = KIV_TRY(
      read_input_file(bootloader_file, driver::kMaxBootloaderFileBytes, "read bootloader file"));
  return load(application, bootloader, application.host_exchange.startup_mark, progress);
}

std::expected<driver::HostSession, RuntimeError> Runtime::host_session(
    const package::Application& application) const {
  auto session = driver::HostSession::create(device_, application.host_exchange);
  if (!session) return std::unexpected(RuntimeError(std::move(session.error())));
  return std::move(*session);
}

std::expected<driver::HostSession, RuntimeError> Runtime::start_session(
    const package::Application& application) const {
  driver::HostSession session = KIV_TRY(host_session(application));
  KIV_TRY(session.start());
  return session;
}

}  // namespace kiv::runtime
