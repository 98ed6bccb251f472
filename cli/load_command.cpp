// kiv load: brings a device up (Runtime::open) and loads an application onto it
// (Runtime::load), with a progress bar when stderr is a terminal. SIGINT, SIGTERM and SIGHUP
// stop the load after the batch in flight.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "command_stop.hpp"
#include "commands.hpp"
#include "device_problems.hpp"
#include "file_bytes.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/device_limits.hpp"
#include "kiv/runtime/runtime.hpp"
#include "progress_bar.hpp"

namespace kiv::cli {
namespace {

// Filled by the option parser and read by run_load once parsing is done. Only `device` has a
// default path; the other three paths belong to required options.
struct LoadOptions {
  std::string device = "/dev/kiv0";
  std::string config;
  std::string package;
  std::string bootloader;
  // Empty means the option was not given, which differs from a given 0: the 0 goes on to
  // Runtime::load as it stands.
  std::optional<std::uint32_t> final_mark;
  LogOptions log;
};

void run_load(const LoadOptions& options) {
  // Declared first so that it is destroyed last: the sink is still installed while the runtime
  // below is torn down.
  LogSession logging(options.log);
  // All three files are read before Runtime::open, so an unreadable one ends the command before
  // the device is touched.
  const std::vector<std::uint8_t> configuration = read_file_or_fail(
      options.config, driver::kMaxConfigurationImageBytes, "a configuration image");
  const std::vector<std::uint8_t> bootloader =
      read_file_or_fail(options.bootloader, driver::kMaxBootloaderFileBytes, "a bootloader file");
  const auto application = package::Application::read_file(options.package);
  if (!application) fail(fmt::format("{}: {}", options.package, application.error().display()));
  require_runnable(options.package, *application);
  // Without --final-mark the package's own start-up mark is handed over last.
  const std::uint32_t final_mark =
      options.final_mark.value_or(application->host_exchange.startup_mark);

  CommandStop stop;
  auto runtime = runtime::Runtime::open(options.device, configuration);
  if (!runtime) stop.fail(fmt::format("{}: {}", options.device, runtime.error().display()));
  runtime->set_stop_token(stop.token());
  // A signal that came while the device was being opened is acted on here, before any tile is
  // loaded.
  stop.end_if_requested();
  ProgressBar bar("loading", "tiles");
  // The return value carries the stop request into the load: false once a signal has been seen,
  // true to go on.
  const auto progress = [&](std::size_t loaded_tiles, std::size_t tile_count) {
    bar.show(loaded_tiles, tile_count);
    return !stop.requested();
  };
  if (auto loaded = runtime->load(*application, bootloader, final_mark, progress); !loaded) {
    stop.fail(loaded.error().display());
  }
  print(fmt::format("application of {} tiles loaded onto {}\n", application->tiles.size(),
                    options.device));
}

}  // namespace

void add_load_command(CLI::App& app) {
  // The parser keeps references to these fields after this function returns. The callback's copy
  // of the pointer keeps them alive until the command runs.
  auto options = std::make_shared<LoadOptions>();
  CLI::App* load = app.add_subcommand(
      "load", "Bring a device up and load an application package onto its tiles");
  load->add_option("--device", options->device, "Device node")->capture_default_str();
  load->add_option("--config", options->config, "Configuration image")->required();
  load->add_option("--package", options->package, "Application package")->required();
  load->add_option("--bootloader", options->bootloader, "Secondary bootloader ELF file")
      ->required();
  // The range includes 0, and a given 0 replaces the package's mark, because value_or falls back
  // only when the option is absent.
  load->add_option("--final-mark", options->final_mark,
                   "Mark handed over last (default: the package's start-up mark; 0 means the "
                   "number of batches)")
      ->check(CLI::Range(std::uint32_t{0}, package::kMaxMark));
  add_log_options(*load, options->log);
  load->callback([options] { run_load(*options); });
}

}  // namespace kiv::cli
