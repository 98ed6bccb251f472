// kiv device init: brings a device up (Runtime::open) and releases it.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands.hpp"
#include "file_bytes.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::cli {
namespace {

struct InitOptions {
  std::string device = "/dev/kiv0";
  std::string config;
  LogOptions log;
};

void run_init(const InitOptions& options) {
  LogSession logging(options.log);
  // Read before the device is opened, so an unreadable configuration file ends the command with
  // the device untouched.
  const std::vector<std::uint8_t> configuration = read_file_or_fail(
      options.config, driver::kMaxConfigurationImageBytes, "a configuration image");
  // Held in a local, so the device is released when this function returns, after the message below
  // and before the log session, declared earlier, ends.
  auto runtime = runtime::Runtime::open(options.device, configuration);
  if (!runtime) fail(fmt::format("{}: {}", options.device, runtime.error().display()));
  print(fmt::format("KIV device {} initialized\n", options.device));
}

}  // namespace

void add_device_commands(CLI::App& app) {
  CLI::App* device = app.add_subcommand("device", "Bring a KIV device up");
  device->require_subcommand(1);

  // Shared with the callback, because parsing fills these options and the callback reads them
  // after this function has returned; a plain local would leave both with dangling references.
  auto options = std::make_shared<InitOptions>();
  CLI::App* init = device->add_subcommand(
      "init",
      "Open the device, reset it through the ICU, replay a configuration image, release it");
  init->add_option("--device", options->device, "Device node")->capture_default_str();
  init->add_option("--config", options->config, "Configuration image")->required();
  add_log_options(*init, options->log);
  init->callback([options] { run_init(*options); });
}

}  // namespace kiv::cli
