// kiv device init: brings a device up (Runtime::open) and releases it; kiv device status.
#include <memory>

#include <fmt/format.h>

#include "command_stop.hpp"
#include "commands.hpp"
#include "device/device_bring_up.hpp"
#include "device/device_status.hpp"
#include "output_file.hpp"

namespace kiv::cli {
namespace {

// The configuration is read before bring_up starts on the device. The runtime is declared after
// the stop, so it is destroyed first, and only once the trace has been finished.
void run_init(const DeviceOptions& options) {
  const std::vector<std::uint8_t> configuration = read_configuration(options);
  const CommandStop stop;
  const runtime::Runtime runtime = bring_up(options, configuration, stop);
  print(fmt::format("KIV device {} initialized\n", options.device));
  value_or_fail(finish_register_trace(runtime.register_trace(), options.trace));
}

}  // namespace

void add_device_commands(CLI::App& app) {
  CLI::App* device = app.add_subcommand("device", "Bring a KIV device up");
  // A minimum of zero lets a bare `kiv device` parse without an error.
  device->require_subcommand(0, 1);

  // Parsing runs the callback after this function has returned, so the options live in a shared
  // pointer that the lambda copies.
  auto options = std::make_shared<DeviceOptions>();
  CLI::App* init = device->add_subcommand(
      "init",
      "Open the device, reset it through the ICU, replay a configuration image, release it");
  add_device_options(*init, *options, DeviceUse::bring_up);
  init->callback([options] {
    // The resolved node is written back, so the message run_init prints names it.
    options->device = device_node(options->device);
    run_init(*options);
  });
  add_device_status_command(*device);
}

}  // namespace kiv::cli
