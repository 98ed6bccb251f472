// Configuration of the LD_PRELOAD emulated device, read from environment variables (set by
// `kiv emulate`), and the table of the device's fault and behaviour options that both read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/emulator/emulated_device.hpp"

namespace kiv::emulator {

inline constexpr const char* kDeviceVariable = "KIV_EMULATE_DEVICE";
// Several devices: KIV_EMULATE_DEVICES=N nodes kiv0 to kiv(N-1) in the folder
// KIV_EMULATE_DEVICE_DIR, in place of the one node KIV_EMULATE_DEVICE names.
inline constexpr const char* kDeviceCountVariable = "KIV_EMULATE_DEVICES";
inline constexpr const char* kDeviceDirVariable = "KIV_EMULATE_DEVICE_DIR";
// The most devices one process emulates: each has a thread and a register window.
inline constexpr std::size_t kMaxDevices = 64;
inline constexpr const char* kAuditVariable = "KIV_EMULATE_AUDIT";
inline constexpr const char* kHoldRecordVariable = "KIV_EMULATE_HOLD_RECORD";

inline constexpr const char* kDefaultDevicePath = "/dev/kiv0";

// Faults are written ERRNO[@N] (a name such as EIO, or a number; @N: only the N-th time),
// request faults CODE:ERRNO[@N], injected results CODE:VALUE, several separated by commas.
// Request codes must be requests of the KIV kernel driver. Any value may end with @deviceK: it
// then applies to device K alone (from 0), else to every device.
struct DeviceConfig {
  std::string path;
  Options options;
  std::vector<std::pair<unsigned long, Fault>> failures;  // request code, fault
  std::vector<std::pair<unsigned long, int>> results;     // request code, returned value
  std::vector<Fault> open_failures;
  std::vector<Fault> mmap_failures;
  std::optional<std::uint32_t> icu_answer;
};

struct PreloadConfig {
  std::vector<DeviceConfig> devices;  // one at least
  // Whether the devices are the nodes kiv0... of a folder (KIV_EMULATE_DEVICES), not the one
  // KIV_EMULATE_DEVICE names.
  bool numbered = false;
  std::string audit_path;  // empty: standard error
  // Where each process appends "PID holds" when it comes to hold the node and "PID let go"
  // when it closes its last node descriptor; empty: nowhere. Read by `kiv emulate` to tell
  // whether a program that died by a signal still held the device.
  std::string hold_record_path;
};

// Reads an option's variable text into the configuration; the error says what is wrong with the
// text, and is shown after the variable's name.
using ReadOption = std::expected<void, std::string> (*)(std::string_view text,
                                                        DeviceConfig& config);

// How a device option is given on `kiv emulate`'s command line.
enum class OptionForm {
  value,  // --NAME VALUE, once: the variable holds VALUE
  list,   // --NAME VALUE, any number of times: the variable holds the values joined by commas
  flag,   // --NAME: the variable holds the option's `flag_value`
};

// One fault or behaviour of the emulated device: the `kiv emulate` option that asks for it, the
// environment variable that carries it to the preloaded device, and how the device reads the
// variable into its configuration. Options that share a variable exclude each other, and the
// variable is read once, by the first of them.
struct DeviceOption {
  const char* name;  // "--fail-open"
  const char* variable;
  const char* help;
  const char* value_name;  // what a value is, for help ("MICROSECONDS"); null for a flag
  OptionForm form;
  const char* flag_value;  // what the flag sets the variable to; null for the other forms
  ReadOption read;
};

// Every device option, in the order `kiv emulate --help` lists them.
std::span<const DeviceOption> device_options();

// Reads the configuration through `lookup` (getenv or a test's table); an unset variable keeps
// the default. The error names the variable and what is wrong with its value.
[[nodiscard]] std::expected<PreloadConfig, std::string> read_preload_config(
    const std::function<const char*(const char*)>& lookup);

// The node of device `index` of a folder of emulated devices: FOLDER/kivINDEX.
std::string numbered_node(std::string_view folder, std::size_t index);

// The suffix of a value that names the device it applies to: "@device1".
inline constexpr std::string_view kDeviceSuffix = "@device";

// The lines of the hold record.
inline constexpr const char* kHoldsMark = "holds";
inline constexpr const char* kLetGoMark = "let go";

// First line of each process's section of the audit file; the line ends with ": clean" when
// the process left nothing behind and broke no rule, and with ":" followed by indented
// findings otherwise.
inline constexpr const char* kAuditHeading = "emulated KIV device audit of process";

}  // namespace kiv::emulator
