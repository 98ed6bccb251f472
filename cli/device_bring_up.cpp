/*
 * Registers the command-line options for commands that use a device, reads the files those options
 * name, and opens a runtime on the device, loading an application onto it when asked. The values
 * land in one DeviceOptions, so parsing has to finish before the readers or bring_up use it. The
 * readers return their contents to the caller, which hands the configuration and any Loading to
 * bring_up.
 */
#include "device_bring_up.hpp"

#include <map>
#include <string>

#include "command_failure.hpp"
#include "device_problems.hpp"
#include "file_bytes.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "progress_bar.hpp"

namespace kiv::cli {

void add_device_options(CLI::App& command, DeviceOptions& options, DeviceUse use) {
  command.add_option("--device", options.device, "Device node")->capture_default_str();
  command.add_option("--config", options.config, "Configuration image")->required();
  command
      .add_option("--wait", options.wait,
                  "How waits for the device spend the time between reads: poll (sleep 100 us), "
                  "spin (keep a core busy, answers in microseconds) or yield")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, driver::WaitPolicy>{{"poll", driver::WaitPolicy::poll},
                                                    {"spin", driver::WaitPolicy::spin},
                                                    {"yield", driver::WaitPolicy::yield}}))
      ->default_str("poll");
  // A command that only brings the device up gets neither option below, so neither is required of
  // it, and the bootloader and package readers have no path from its command line.
  if (use == DeviceUse::bring_up) return;
  command.add_option("--package", options.package, "Application package")->required();
  command.add_option("--bootloader", options.bootloader, "Secondary bootloader ELF file")
      ->required();
}

std::vector<std::uint8_t> read_configuration(const DeviceOptions& options) {
  return read_file_or_fail(options.config, driver::kMaxConfigurationImageBytes,
                           "a configuration image");
}

std::vector<std::uint8_t> read_bootloader(const DeviceOptions& options) {
  return read_file_or_fail(options.bootloader, driver::kMaxBootloaderFileBytes,
                           "a bootloader file");
}

package::Application read_runnable_package(const DeviceOptions& options) {
  package::Application application =
      value_or_fail(package::Application::read_file(options.package), options.package);
  require_runnable(options.package, application);
  return application;
}

runtime::Runtime bring_up(const DeviceOptions& options, std::span<const std::uint8_t> configuration,
                          const std::optional<Loading>& loading) {
  auto opened = runtime::Runtime::open(options.device, configuration);
  // Set before the load, so that the chosen policy already holds for it; a failed open skips this
  // and is reported below under the device's name.
  if (opened) opened->set_wait_policy(options.wait);
  if (!loading) return value_or_fail(std::move(opened), options.device);
  const StopSignals& stop = loading->stop;
  runtime::Runtime runtime = stop.value_or_fail(std::move(opened), options.device);
  runtime.set_stop_token(stop.token());
  // A stop requested while the device was opening is acted on here, before any loading begins.
  stop.end_if_requested();
  ProgressBar bar("loading", "tiles");
  const auto progress = [&](std::size_t loaded_tiles, std::size_t tile_count) {
    bar.show(loaded_tiles, tile_count);
    // Each progress call also carries the stop request back to the load: the result turns false
    // once a stop is requested.
    return !stop.requested();
  };
  stop.value_or_fail(
      runtime.load(loading->application, loading->bootloader, loading->final_mark, progress));
  return runtime;
}

}  // namespace kiv::cli
