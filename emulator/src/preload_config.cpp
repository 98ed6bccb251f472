/*
 * Turns environment variables into a PreloadConfig with one entry in devices for each emulated
 * node. The device list is settled first, because the options are then read into the devices
 * already in it. Each entry of kDeviceOptions ties a command-line option to a variable and to a
 * function that parses its text; the text is split by target device before that function sees it.
 * Parsers hand back bad text as an error string, and the first error ends the reading, with the
 * name of the variable put in front.
 */
#include "preload_config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "driver_requests.hpp"

namespace kiv::emulator {

namespace {

using Read = std::expected<void, std::string>;

// Returns the unexpected wrapper itself, so that functions with different value types can all
// return it directly.
std::unexpected<std::string> not_a(std::string_view text, std::string_view expected) {
  return std::unexpected(fmt::format("\"{}\" is not {}", text, expected));
}

// Unsigned decimal, or hexadecimal after "0x".
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // std::from_chars takes no "0x" prefix, even in base 16: with it left on, "0x1f" would stop
    // after the 0.
    text.remove_prefix(2);
    base = 16;
  }
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text has to be used up. "12us" stops at the u, "0x" has nothing after the prefix,
  // and 4294967296 does not fit a 32-bit Number; all three give nullopt.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ErrnoName {
  std::string_view name;
  int number;
};

// Names accepted in place of a number; parse_errno still takes other errors by their numeric
// value.
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY},
};

std::optional<int> parse_errno(std::string_view text) {
  for (const ErrnoName& known : kErrnoNames) {
    if (known.name == text) return known.number;
  }
  auto number = parse_number<int>(text);
  // With a signed type from_chars accepts "-5", and 0 stands for no error, so both are refused
  // here.
  if (number && *number > 0) return number;
  return std::nullopt;
}

// ERRNO or ERRNO@N, N counting from 1.
std::optional<Fault> parse_fault(std::string_view text) {
  const std::size_t at = text.find('@');
  // When there is no @, substr(0, npos) is the whole text, so "EIO" and "EIO@3" both have their
  // error read here.
  const std::optional<int> error_number = parse_errno(text.substr(0, at));
  if (!error_number) return std::nullopt;
  if (at == std::string_view::npos) return Fault{*error_number, std::nullopt};
  const auto occurrence = parse_number<std::size_t>(text.substr(at + 1));
  // "EIO@0" and "EIO@" make the whole fault unreadable; they do not fall back to a fault that
  // applies every time.
  if (!occurrence || *occurrence == 0) return std::nullopt;
  return Fault{*error_number, occurrence};
}

// Signed decimal, so "-1" is accepted. Unlike parse_number it takes no hexadecimal: "0x10" stops
// at the x and gives nullopt.
std::optional<int> parse_result(std::string_view text) {
  int result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return result;
}

// "ITEM[,ITEM...]", each item read by `parse_item` into a value or an error text.
template <typename Item, typename ParseItem>
std::expected<std::vector<Item>, std::string> parse_list(std::string_view text,
                                                         ParseItem parse_item) {
  std::vector<Item> items;
  while (!text.empty()) {
    const std::string_view item = text.substr(0, text.find(','));
    // Drops the item and its comma. The last item has no comma, so the minimum keeps the count
    // within the text. One trailing comma therefore just ends the list, while an empty item before
    // a comma goes to parse_item.
    text.remove_prefix(std::min(text.size(), item.size() + 1));
    std::expected<Item, std::string> parsed = parse_item(item);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    items.push_back(std::move(*parsed));
  }
  return items;
}

// "CODE:VALUE[,CODE:VALUE...]" with the value read by `parse_value`; every code must be a
// request of the KIV kernel driver.
template <typename Value, typename ParseValue>
std::expected<std::vector<std::pair<unsigned long, Value>>, std::string> parse_requests(
    std::string_view text, ParseValue parse_value) {
  using Pair = std::pair<unsigned long, Value>;
  return parse_list<Pair>(text, [&](std::string_view item) -> std::expected<Pair, std::string> {
    const std::size_t colon = item.find(':');
    std::optional<unsigned long> code;
    // Both stay empty without a colon, so one test covers a missing colon and either half being
    // unreadable.
    std::optional<Value> value;
    if (colon != std::string_view::npos) {
      code = parse_number<unsigned long>(item.substr(0, colon));
      value = parse_value(item.substr(colon + 1));
    }
    if (!code || !value) return not_a(item, "REQUEST:VALUE");
    // The code is reported in hexadecimal however it was written: 16 appears as 0x10.
    if (!is_driver_request(*code)) {
      return std::unexpected(fmt::format("0x{:x} is not a request of the KIV driver", *code));
    }
    return Pair{*code, *value};
  });
}

// "ERRNO[@N][,ERRNO[@N]...]".
std::expected<std::vector<Fault>, std::string> parse_faults(std::string_view text) {
  return parse_list<Fault>(text, [&](std::string_view item) -> std::expected<Fault, std::string> {
    if (auto fault = parse_fault(item)) return *fault;
    return not_a(item, "ERRNO[@N]");
  });
}

// Assigns only on success, so a failed parse leaves the field as it was. A list replaces the
// field's earlier contents and is not appended to them.
template <typename Value>
Read store(std::expected<Value, std::string> parsed, Value& field) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  field = std::move(*parsed);
  return {};
}

// A number of type `Number` into `field` (an optional number, or a duration in its unit).
template <typename Number, typename Field>
Read store_number(std::string_view text, Field& field, std::string_view expected) {
  const std::optional<Number> number = parse_number<Number>(text);
  if (!number) return not_a(text, expected);
  // The conversion has to be explicit, because a duration cannot be made implicitly from a plain
  // number.
  field = Field(*number);
  return {};
}

// Takes "0" as well as "1", so the variable can be set and still leave the option off. Empty text
// is an error.
Read store_flag(std::string_view text, bool& flag) {
  if (text != "1" && text != "0") {
    return std::unexpected(fmt::format("\"{}\" is neither 0 nor 1", text));
  }
  flag = text == "1";
  return {};
}

// Microseconds, or "never".
Read read_autoloader_delay(std::string_view text, DeviceConfig& config) {
  // An empty optional stands for an autoloader that never finishes, which differs from a delay of
  // 0.
  if (text == "never") {
    config.options.autoloader_delay.reset();
    return {};
  }
  const auto delay = parse_number<std::uint32_t>(text);
  if (!delay) return not_a(text, "microseconds or \"never\"");
  config.options.autoloader_delay = std::chrono::microseconds(*delay);
  return {};
}

// N:P.
Read read_phase_stall(std::string_view text, DeviceConfig& config) {
  const std::size_t colon = text.find(':');
  std::optional<std::size_t> call;
  std::optional<std::uint32_t> phase;
  if (colon != std::string_view::npos) {
    call = parse_number<std::size_t>(text.substr(0, colon));
    phase = parse_number<std::uint32_t>(text.substr(colon + 1));
  }
  // "3" is refused just like "3:x". "2:0" means phase 0 of the session's third call.
  if (!call || !phase) return not_a(text, "N:P");
  config.options.stall_at_phase = PhaseStall{*call, *phase};
  return {};
}

// Order matters where entries share a variable: the first one's form and reader apply to the text,
// whichever option set it. --autoloader-delay-us and --autoloader-never share a variable, so they
// also need a reader that understands both "200" and "never". List entries may hold several values
// per device, the other forms one. A flag entry carries the text that turns it on, which its
// reader has to accept.
constexpr DeviceOption kDeviceOptions[] = {
    {"--fail-request", "KIV_EMULATE_FAIL_REQUEST",
     "Fail a kernel-driver request: CODE:ERRNO (number or name, e.g. EIO), CODE:ERRNO@N for its "
     "N-th time only",
     "CODE:ERRNO[@N]", OptionForm::list, nullptr,
     [](std::string_view text, DeviceConfig& config) {
       return store(parse_requests<Fault>(text, parse_fault), config.failures);
     }},
    {"--fail-open", "KIV_EMULATE_FAIL_OPEN",
     "Fail opens of the node: ERRNO, or ERRNO@N for the N-th open only", "ERRNO[@N]",
     OptionForm::list, nullptr,
     [](std::string_view text, DeviceConfig& config) {
       return store(parse_faults(text), config.open_failures);
     }},
    {"--fail-mmap", "KIV_EMULATE_FAIL_MMAP",
     "Fail mappings of the register window: ERRNO, or ERRNO@N for the N-th only", "ERRNO[@N]",
     OptionForm::list, nullptr,
     [](std::string_view text, DeviceConfig& config) {
       return store(parse_faults(text), config.mmap_failures);
     }},
    {"--request-result", "KIV_EMULATE_REQUEST_RESULT",
     "Return a value from a kernel-driver request: CODE:VALUE", "CODE:VALUE", OptionForm::list,
     nullptr,
     [](std::string_view text, DeviceConfig& config) {
       return store(parse_requests<int>(text, parse_result), config.results);
     }},
    {"--icu-answer", "KIV_EMULATE_ICU_ANSWER", "Word 0 the ICU answers the reset message with",
     "WORD", OptionForm::value, nullptr,
     [](std::string_view text, DeviceConfig& config) {
       return store_number<std::uint32_t>(text, config.icu_answer, "a 32-bit word");
     }},
    {"--autoloader-delay-us", "KIV_EMULATE_AUTOLOADER_DELAY_US",
     "How long each autoloader start stays busy (default 200)", "MICROSECONDS", OptionForm::value,
     nullptr, read_autoloader_delay},
    {"--autoloader-never", "KIV_EMULATE_AUTOLOADER_DELAY_US", "The autoloader never finishes",
     nullptr, OptionForm::flag, "never", read_autoloader_delay},
    {"--stall-after-batch", "KIV_EMULATE_STALL_AFTER_BATCH",
     "The secondary bootloader never answers batch N (from 0)", "N", OptionForm::value, nullptr,
     [](std::string_view text, DeviceConfig& config) {
       return store_number<std::size_t>(text, config.options.stall_after_batch, "a batch");
     }},
    {"--stall-at-sentinel", "KIV_EMULATE_STALL_AT_SENTINEL",
     "The secondary bootloader never answers the execute sentinel", nullptr, OptionForm::flag, "1",
     [](std::string_view text, DeviceConfig& config) {
       return store_flag(text, config.options.stall_at_sentinel);
     }},
    {"--stall-at-final-mark", "KIV_EMULATE_STALL_AT_FINAL_MARK",
     "The secondary bootloader never answers the final mark", nullptr, OptionForm::flag, "1",
     [](std::string_view text, DeviceConfig& config) {
       return store_flag(text, config.options.stall_at_final_mark);
     }},
    {"--acknowledge-without-reading", "KIV_EMULATE_ACKNOWLEDGE_WITHOUT_READING",
     "The secondary bootloader answers every batch without reading it", nullptr, OptionForm::flag,
     "1",
     [](std::string_view text, DeviceConfig& config) {
       return store_flag(text, config.options.acknowledge_without_reading);
     }},
    {"--stall-at-phase", "KIV_EMULATE_STALL_AT_PHASE",
     "The device program never answers phase P of call N of a session: N:P (both from 0)", "N:P",
     OptionForm::value, nullptr, read_phase_stall},
    {"--answer-delay-us", "KIV_EMULATE_ANSWER_DELAY_US",
     "How long the device program takes to answer each phase (default 0)", "MICROSECONDS",
     OptionForm::value, nullptr,
     [](std::string_view text, DeviceConfig& config) {
       return store_number<std::uint32_t>(text, config.options.answer_delay, "microseconds");
     }},
    {"--skip-output-of-call", "KIV_EMULATE_SKIP_OUTPUT_OF_CALL",
     "The device program writes no output for call N of a session (from 0)", "N", OptionForm::value,
     nullptr,
     [](std::string_view text, DeviceConfig& config) {
       return store_number<std::size_t>(text, config.options.skip_output_of_call, "a call");
     }},
    {"--no-program", "KIV_EMULATE_NO_PROGRAM",
     "The device runs no program, whatever the loaded package carries", nullptr, OptionForm::flag,
     "1",
     [](std::string_view text, DeviceConfig& config) {
       return store_flag(text, config.options.no_program);
     }},
    {"--spin", "KIV_EMULATE_SPIN",
     "The device looks at its registers continuously while a session or call expects the host",
     nullptr, OptionForm::flag, "1",
     [](std::string_view text, DeviceConfig& config) {
       return store_flag(text, config.options.spin);
     }},
};

}  // namespace

std::span<const DeviceOption> device_options() {
  return kDeviceOptions;
}

// A folder with or without a final slash gives the same path: "/tmp/d" and "/tmp/d/" with index 2
// both become "/tmp/d/kiv2".
std::string numbered_node(std::string_view folder, std::size_t index) {
  // Joined as the listing joins a folder and a name, so that both give the same path.
  return (std::filesystem::path(folder) / fmt::format("kiv{}", index)).string();
}

namespace {

// The devices the configuration stands for, from KIV_EMULATE_DEVICES and KIV_EMULATE_DEVICE_DIR,
// else KIV_EMULATE_DEVICE.
std::expected<void, std::string> read_devices(const std::function<const char*(const char*)>& lookup,
                                              PreloadConfig& config) {
  const char* count_text = lookup(kDeviceCountVariable);
  // The count variable chooses the mode: once it is set, the single-path variable is not consulted
  // at all.
  if (count_text == nullptr) {
    const char* path = lookup(kDeviceVariable);
    // Only an unset variable selects kDefaultDevicePath; one set to an empty string is an error.
    if (path != nullptr && *path == '\0') {
      return std::unexpected(fmt::format("{}: \"\" is not a path", kDeviceVariable));
    }
    config.devices.emplace_back().path = path != nullptr ? path : kDefaultDevicePath;
    return {};
  }
  const auto count = parse_number<std::size_t>(count_text);
  if (!count || *count == 0 || *count > kMaxDevices) {
    return std::unexpected(fmt::format("{}: \"{}\" is not a number of devices from 1 to {}",
                                       kDeviceCountVariable, count_text, kMaxDevices));
  }
  const char* folder = lookup(kDeviceDirVariable);
  // The folder has no default, so an empty one is treated like an unset one.
  if (folder == nullptr || *folder == '\0') {
    return std::unexpected(
        fmt::format("{} is set without {}", kDeviceCountVariable, kDeviceDirVariable));
  }
  config.numbered = true;
  for (std::size_t index = 0; index < *count; ++index) {
    config.devices.emplace_back().path = numbered_node(folder, index);
  }
  return {};
}

// An option's comma-separated values split by the device each applies to: `shared` for every
// device, `only[K]` for device K alone, with their suffixes taken off.
struct TargetedValues {
  // The views point into the option's text and are valid only as long as that text is.
  std::vector<std::string_view> shared;
  std::vector<std::vector<std::string_view>> only;
};

// With two devices, "EIO@2@device1,EPERM" gives shared {"EPERM"} and only[1] {"EIO@2"}.
std::expected<TargetedValues, std::string> split_by_device(std::string_view text,
                                                           std::size_t device_count) {
  TargetedValues split{.shared = {},
                       .only = std::vector<std::vector<std::string_view>>(device_count)};
  // Runs at least once, so empty text gives one empty shared value and not none; the option's own
  // reader then decides whether that is acceptable.
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // A value may contain an @ of its own, as in ERRNO@N, so the search is for the full suffix and
    // starts from the end.
    const std::size_t at = item.rfind(kDeviceSuffix);
    if (at == std::string_view::npos) {
      split.shared.push_back(item);
    } else {
      const std::string_view number = item.substr(at + kDeviceSuffix.size());
      const auto device = parse_number<std::size_t>(number);
      // Decimal, without leading zeros.
      if (!device || (number.size() > 1 && number.front() == '0')) {
        return not_a(item, "VALUE@deviceK");
      }
      // Has to come before the indexing below, since only has exactly device_count entries.
      if (*device >= device_count) {
        return std::unexpected(fmt::format("\"{}\" names device {}, and there {} {}", item, *device,
                                           device_count == 1 ? "is" : "are", device_count));
      }
      split.only[*device].push_back(item.substr(0, at));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return split;
}

// Reads `option`'s text into every device it applies to.
std::expected<void, std::string> read_option(const DeviceOption& option, std::string_view text,
                                             PreloadConfig& config) {
  const auto split = split_by_device(text, config.devices.size());
  if (!split) return std::unexpected(split.error());
  for (std::size_t device = 0; device < config.devices.size(); ++device) {
    // Shared values come first, then the device's own. In the example at split_by_device, device 0
    // reads "EPERM" and device 1 reads "EPERM,EIO@2".
    std::vector<std::string_view> values = split->shared;
    values.insert(values.end(), split->only[device].begin(), split->only[device].end());
    if (values.empty()) continue;
    // A shared value and a device's own add up, so for an option that is no list "5,7@device0"
    // fails for device 0; the second does not override the first.
    if (option.form != OptionForm::list && values.size() > 1) {
      return std::unexpected(fmt::format("given more than once for device {}", device));
    }
    // Joined again so that the reader gets plain comma-separated text without suffixes. The string
    // lasts for this iteration only, so a reader must not keep views of it.
    std::string joined(values.front());
    for (std::size_t k = 1; k < values.size(); ++k) joined += fmt::format(",{}", values[k]);
    // Devices before the failing one have already been changed; read_preload_config then returns
    // the error and drops the whole configuration.
    if (auto read = option.read(joined, config.devices[device]); !read) return read;
  }
  return {};
}

}  // namespace

std::expected<PreloadConfig, std::string> read_preload_config(
    const std::function<const char*(const char*)>& lookup) {
  PreloadConfig config;
  if (auto devices = read_devices(lookup, config); !devices) {
    return std::unexpected(devices.error());
  }
  const std::span<const DeviceOption> options = device_options();
  for (auto option = options.begin(); option != options.end(); ++option) {
    // A variable that options share is read by the first of them.
    const bool read_before = std::any_of(options.begin(), option, [&](const DeviceOption& earlier) {
      // Compared as text, since equal names need not share an address.
      return std::string_view(earlier.variable) == option->variable;
    });
    const char* text = read_before ? nullptr : lookup(option->variable);
    if (text == nullptr) continue;
    if (auto read = read_option(*option, text, config); !read) {
      return std::unexpected(fmt::format("{}: {}", option->variable, read.error()));
    }
  }
  if (const char* text = lookup(kAuditVariable)) config.audit_path = text;
  if (const char* text = lookup(kHoldRecordVariable)) config.hold_record_path = text;
  return config;
}

}  // namespace kiv::emulator
