// What the commands that drive a device (device init, load, run) share: their device options,
// the reading of the files those name, and the bring-up itself, which opens, resets and
// configures the device and loads an application onto it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_stop.hpp"
#include "commands.hpp"
#include "kiv/driver/wait_policy.hpp"
#include "kiv/package/application.hpp"
#include "kiv/runtime/runtime.hpp"
#include "option_types.hpp"
#include "trace/register_trace_option.hpp"

namespace kiv::cli {

struct DeviceOptions {
  std::string device;  // empty: the first visible device
  std::string config;
  std::string package;     // for the commands that load
  std::string bootloader;  // for the commands that load
  driver::WaitPolicy wait = driver::WaitPolicy::poll;
  TraceOptions trace;
};

enum class DeviceUse { bring_up, load };

// --device, --config and the trace options, and --package, --bootloader and --wait for a
// command that loads. The device, configuration and bootloader come from KIV_DEVICE, KIV_CONFIG and
// KIV_BOOTLOADER when their option is not given.
void add_device_options(CLI::App& command, DeviceOptions& options, DeviceUse use);

// The files the options name, each read up to the ceiling of its format; a failure ends the
// command, naming the file. The package must be able to run on a device (require_runnable).
std::vector<std::uint8_t> read_configuration(const DeviceOptions& options);
std::vector<std::uint8_t> read_bootloader(const DeviceOptions& options);
package::Application read_runnable_package(const DeviceOptions& options);

// The text a command ends with when `step` ("load", "call graph") failed on the device
// options.device: the library's text, and for a device that stopped answering, which device and
// step, and where to look next (kiv device status, the register trace).
std::string device_failure_text(const DeviceOptions& options, std::string_view step,
                                const driver::DriverError& error);

inline const driver::DriverError& driver_error_of(const driver::DriverError& error) {
  return error;
}
inline const driver::DriverError& driver_error_of(const runtime::RuntimeError& error) {
  return error.driver_error();
}

// The value of `result`, the outcome of `step` on the device; a failure ends the command as the
// signal asks when one has arrived, else with device_failure_text().
template <typename T, typename Error>
T device_step_or_fail(std::expected<T, Error>&& result, const DeviceOptions& options,
                      std::string_view step, const CommandStop& stop) {
  if (!result) {
    stop.end_if_requested();
    fail(device_failure_text(options, step, driver_error_of(result.error())));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// What a command that loads loads.
struct Loading {
  const package::Application& application;
  std::span<const std::uint8_t> bootloader;
  std::uint32_t final_mark;
};

// Brings the device options.device up, tracing its registers as options.trace asks: opens it,
// resets it through the ICU and replays `configuration` (Runtime::open), its waits under
// options.wait. With `loading`, loads the application too, drawing its progress on a terminal. A
// stop signal ends the command once the device is open and between the steps, and cuts short a wait
// for a device that stopped answering. A failure ends the command (as the signal asks when one
// arrived), an open's naming the device, with a hint when the node is missing, not open to this
// user, or busy.
runtime::Runtime bring_up(const DeviceOptions& options, std::span<const std::uint8_t> configuration,
                          const CommandStop& stop,
                          const std::optional<Loading>& loading = std::nullopt);
// The two steps of bring_up, for a command that times them.
runtime::Runtime open_device(const DeviceOptions& options,
                             std::span<const std::uint8_t> configuration, const CommandStop& stop);
void load_application(runtime::Runtime& runtime, const DeviceOptions& options,
                      const Loading& loading, const CommandStop& stop);

}  // namespace kiv::cli
