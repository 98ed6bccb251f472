// kiv load: brings a device up (Runtime::open) and loads an application onto it
// (Runtime::load), with a progress bar when stderr is a terminal. SIGINT, SIGTERM and SIGHUP
// stop the load after the batch in flight.
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "command_stop.hpp"
#include "commands.hpp"
#include "device/device_bring_up.hpp"
#include "kiv/package/device_facts.hpp"
#include "option_types.hpp"
#include "output_file.hpp"

namespace kiv::cli {
namespace {

struct LoadOptions {
  DeviceOptions device;
  std::optional<std::uint32_t> final_mark;
};

void run_load(const LoadOptions& options) {
  const std::vector<std::uint8_t> configuration = read_configuration(options.device);
  const std::vector<std::uint8_t> bootloader = read_bootloader(options.device);
  const package::Application application = read_runnable_package(options.device);
  // Without --final-mark the package's own start-up mark is handed over last.
  const std::uint32_t final_mark =
      options.final_mark.value_or(application.host_exchange.startup_mark);

  const CommandStop stop;
  const runtime::Runtime runtime =
      bring_up(options.device, configuration, stop, Loading{application, bootloader, final_mark});
  print(fmt::format("application of {} tiles loaded onto {}\n", application.tiles.size(),
                    options.device.device));
  value_or_fail(finish_register_trace(runtime.register_trace(), options.device.trace));
}

}  // namespace

void add_load_command(CLI::App& app) {
  auto options = std::make_shared<LoadOptions>();
  CLI::App* load = app.add_subcommand(
      "load", "Bring a device up and load an application package onto its tiles");
  add_device_options(*load, options->device, DeviceUse::load);
  load->add_option("--final-mark", options->final_mark,
                   "Mark handed over last (default: the package's start-up mark; 0 means the "
                   "number of batches)")
      ->transform(number_between(0, package::kMaxMark))
      ->type_name(kNumberValue);
  load->callback([options] {
    options->device.device = device_node(options->device.device);
    run_load(*options);
  });
}

}  // namespace kiv::cli
