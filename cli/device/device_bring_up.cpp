/*
 * Declares the options of the commands that drive a device, reads the files they name, and takes
 * the device from closed to loaded. bring_up() chains open_device() and, when there is something
 * to load, load_application(). Both look for a stop signal before they word a failure, so an
 * interrupted command ends with the signal's status and not with the error the interruption
 * caused. Timeouts share one text, device_failure_text(), while other open failures get a hint
 * chosen by open_hint().
 */
#include "device/device_bring_up.hpp"

#include <grp.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_failure.hpp"
#include "device/device_problems.hpp"
#include "device/progress_bar.hpp"
#include "input_files.hpp"
#include "option_types.hpp"

namespace kiv::cli {
namespace {

// What a person can do about a device that would not open: "\nkiv: hint: ...", or empty.
std::string open_hint(const std::string& node, const runtime::RuntimeError& error) {
  // Busy is the driver's own error and carries no system error code, so it is told apart before
  // the Io case; a busy code from the system is handled further down.
  if (error.driver_error().is<driver::DriverError::Busy>()) {
    return "\nkiv: hint: another program holds the device; try again once it is done, or take "
           "another (kiv devices lists them)";
  }
  // The remaining hints depend on a system error code, which the Io alternative holds; other
  // driver errors get none.
  const auto* io = std::get_if<driver::DriverError::Io>(&error.driver_error().value());
  if (io == nullptr) return {};
  if (io->source == std::errc::no_such_file_or_directory) {
    return "\nkiv: hint: is the kernel driver loaded? `kiv emulate` runs a program against an "
           "emulated device without one";
  }
  if (io->source == std::errc::permission_denied ||
      io->source == std::errc::operation_not_permitted) {
    // Naming the node's group tells the user which membership to ask for. Both lookups can fail,
    // the stat on the node and the group entry for its gid, and then the hint stays general.
    struct stat status {};
    const group* owner = ::stat(node.c_str(), &status) == 0 ? ::getgrgid(status.st_gid) : nullptr;
    if (owner == nullptr) return "\nkiv: hint: this user may not open the device node";
    return fmt::format("\nkiv: hint: members of group {} may open {}", owner->gr_name, node);
  }
  if (io->source == std::errc::device_or_resource_busy) {
    return "\nkiv: hint: another program holds the device; try again once it is done";
  }
  return {};
}

// A wait policy's name, handed on as the enum's number: "busy is not one of poll, spin, yield".
CLI::Validator wait_policy_value() {
  // As a transform, the function may rewrite the text in place; an empty return means the value
  // was accepted, any other text is the error.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::optional<driver::WaitPolicy> policy = driver::parse_wait_policy(text);
        if (!policy) {
          std::vector<std::string_view> names;
          for (const auto& named : driver::kWaitPolicies) names.push_back(named.name);
          return fmt::format("{} is not one of {}", text, fmt::join(names, ", "));
        }
        // The option's target is an enum, which the parser converts from a number, so the name is
        // replaced by its value here.
        text = std::to_string(static_cast<int>(*policy));
        return {};
      },
      "");
}

}  // namespace

void add_device_options(CLI::App& command, DeviceOptions& options, DeviceUse use) {
  add_device_node_option(command, options.device);
  command.add_option("--config", options.config, "Configuration image")
      ->required()
      ->envname("KIV_CONFIG")
      ->type_name(kPathValue);
  add_trace_options(command, options.trace);
  // A command that brings the device up without loading has no package, bootloader or wait option,
  // and those fields keep their defaults.
  if (use == DeviceUse::bring_up) return;
  command.add_option("--package", options.package, "Application package")
      ->required()
      ->type_name(kPathValue);
  command.add_option("--bootloader", options.bootloader, "Secondary bootloader ELF file")
      ->required()
      ->envname("KIV_BOOTLOADER")
      ->type_name(kPathValue);
  // Bringing a device up waits for nothing: only loads and calls wait for the device.
  command
      .add_option("--wait", options.wait,
                  "How waits for the device spend the time between reads: poll (sleep 100 us), "
                  "spin (keep a core busy, answers in microseconds) or yield")
      ->transform(wait_policy_value())
      ->default_str("poll")
      ->type_name("{poll,spin,yield}");
}

std::vector<std::uint8_t> read_configuration(const DeviceOptions& options) {
  return read_configuration_image(options.config);
}

std::vector<std::uint8_t> read_bootloader(const DeviceOptions& options) {
  return read_bootloader_file(options.bootloader);
}

package::Application read_runnable_package(const DeviceOptions& options) {
  package::Application application = read_package(options.package);
  // Checked right after the read, before a caller can hand the package to a load.
  require_runnable(options.package, application);
  return application;
}

std::string device_failure_text(const DeviceOptions& options, std::string_view step,
                                const driver::DriverError& error) {
  // Errors other than a timeout keep the driver's text as it is, with neither the device nor the
  // step added.
  if (!error.is<driver::DriverError::Timeout>()) return error.display();
  const std::string trace =
      options.trace.file.empty()
          ? "run again with --trace-registers FILE to see where it stopped (kiv trace show FILE)"
          : fmt::format("kiv trace show {} shows the wait it stopped in", options.trace.file);
  return fmt::format(
      "{}: the device stopped answering during {}: {}\nkiv: hint: kiv device status --device {} "
      "shows what state it is in; {}",
      options.device, step, error.display(), options.device, trace);
}

runtime::Runtime open_device(const DeviceOptions& options,
                             std::span<const std::uint8_t> configuration, const CommandStop& stop) {
  auto opened =
      runtime::Runtime::open(options.device, configuration, open_register_trace(options.trace));
  if (!opened) {
    // A signal can itself make the open fail, so it is looked for first; without this the user
    // would see a device error after pressing Ctrl-C.
    stop.end_if_requested();
    // A timeout here means the device opened but stopped answering, so it gets the status and
    // trace advice in place of a hint about opening the node.
    if (opened.error().driver_error().is<driver::DriverError::Timeout>()) {
      fail(device_failure_text(options, "bring-up", opened.error().driver_error()));
    }
    fail(error_text(opened.error(), options.device) + open_hint(options.device, opened.error()));
  }
  runtime::Runtime runtime = std::move(*opened);
  // The policy and the stop token are set on an opened runtime, so they govern what follows the
  // open, such as the load and the calls.
  runtime.set_wait_policy(options.wait);
  runtime.set_stop_token(stop.token());
  // A signal that arrived during an open that still succeeded ends the command here, before the
  // load starts; the throw destroys the local runtime on its way out.
  stop.end_if_requested();
  return runtime;
}

void load_application(runtime::Runtime& runtime, const DeviceOptions& options,
                      const Loading& loading, const CommandStop& stop) {
  ProgressBar bar("loading", "tiles");
  // Called with the tiles loaded so far and their total. It returns false once a stop signal has
  // arrived, which lets the load end between reports instead of running to its end.
  const auto progress = [&](std::size_t loaded_tiles, std::size_t tile_count) {
    bar.show(loaded_tiles, tile_count);
    return !stop.requested();
  };
  // A load given up because of a signal comes back as a failure, and device_step_or_fail() checks
  // the signal before it blames the device.
  device_step_or_fail(
      runtime.load(loading.application, loading.bootloader, loading.final_mark, progress), options,
      "the load", stop);
}

runtime::Runtime bring_up(const DeviceOptions& options, std::span<const std::uint8_t> configuration,
                          const CommandStop& stop, const std::optional<Loading>& loading) {
  runtime::Runtime runtime = open_device(options, configuration, stop);
  // Without a loading the runtime is returned opened and configured, with no application on it.
  if (loading) load_application(runtime, options, *loading, stop);
  return runtime;
}

}  // namespace kiv::cli
