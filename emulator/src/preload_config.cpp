#include "preload_config.hpp"

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "driver_requests.hpp"

namespace kiv::emulator {

namespace {

// Unsigned decimal, or hexadecimal after "0x".
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ErrnoName {
  std::string_view name;
  int number;
};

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
  if (number && *number > 0) return number;
  return std::nullopt;
}

// ERRNO or ERRNO@N, N counting from 1.
std::optional<Fault> parse_fault(std::string_view text) {
  const std::size_t at = text.find('@');
  const std::optional<int> error_number = parse_errno(text.substr(0, at));
  if (!error_number) return std::nullopt;
  if (at == std::string_view::npos) return Fault{*error_number, std::nullopt};
  const auto occurrence = parse_number<std::size_t>(text.substr(at + 1));
  if (!occurrence || *occurrence == 0) return std::nullopt;
  return Fault{*error_number, occurrence};
}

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
    const char* variable, std::string_view text, ParseValue parse_value) {
  using Pair = std::pair<unsigned long, Value>;
  return parse_list<Pair>(text, [&](std::string_view item) -> std::expected<Pair, std::string> {
    const std::size_t colon = item.find(':');
    std::optional<unsigned long> code;
    std::optional<Value> value;
    if (colon != std::string_view::npos) {
      code = parse_number<unsigned long>(item.substr(0, colon));
      value = parse_value(item.substr(colon + 1));
    }
    if (!code || !value) {
      return std::unexpected(fmt::format("{}: \"{}\" is not REQUEST:VALUE", variable, item));
    }
    if (!is_driver_request(*code)) {
      return std::unexpected(
          fmt::format("{}: 0x{:x} is not a request of the KIV driver", variable, *code));
    }
    return Pair{*code, *value};
  });
}

// "ERRNO[@N][,ERRNO[@N]...]".
std::expected<std::vector<Fault>, std::string> parse_faults(const char* variable,
                                                            std::string_view text) {
  return parse_list<Fault>(text, [&](std::string_view item) -> std::expected<Fault, std::string> {
    if (auto fault = parse_fault(item)) return *fault;
    return std::unexpected(fmt::format("{}: \"{}\" is not ERRNO[@N]", variable, item));
  });
}

std::expected<bool, std::string> parse_flag(const char* variable, std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return std::unexpected(fmt::format("{}: \"{}\" is neither 0 nor 1", variable, text));
}

}  // namespace

std::expected<PreloadConfig, std::string> read_preload_config(
    const std::function<const char*(const char*)>& lookup) {
  PreloadConfig config;
  auto bad = [](const char* variable, std::string_view text, std::string_view expected) {
    return std::unexpected(fmt::format("{}: \"{}\" is not {}", variable, text, expected));
  };
  if (const char* text = lookup(kDeviceVariable)) {
    if (*text == '\0') return bad(kDeviceVariable, text, "a path");
    config.device_path = text;
  }
  if (const char* text = lookup(kFailRequestVariable)) {
    auto pairs = parse_requests<Fault>(kFailRequestVariable, text, parse_fault);
    if (!pairs) return std::unexpected(pairs.error());
    config.failures = std::move(*pairs);
  }
  if (const char* text = lookup(kRequestResultVariable)) {
    auto pairs = parse_requests<int>(kRequestResultVariable, text, parse_result);
    if (!pairs) return std::unexpected(pairs.error());
    config.results = std::move(*pairs);
  }
  const std::pair<const char*, std::vector<Fault>*> fault_lists[] = {
      {kFailOpenVariable, &config.open_failures},
      {kFailMmapVariable, &config.mmap_failures},
  };
  for (const auto& [variable, faults] : fault_lists) {
    if (const char* text = lookup(variable)) {
      auto parsed = parse_faults(variable, text);
      if (!parsed) return std::unexpected(parsed.error());
      *faults = std::move(*parsed);
    }
  }
  if (const char* text = lookup(kIcuAnswerVariable)) {
    config.icu_answer = parse_number<std::uint32_t>(text);
    if (!config.icu_answer) return bad(kIcuAnswerVariable, text, "a 32-bit word");
  }
  if (const char* text = lookup(kAutoloaderDelayVariable)) {
    if (std::string_view(text) == "never") {
      config.options.autoloader_delay.reset();
    } else {
      auto delay = parse_number<std::uint32_t>(text);
      if (!delay) return bad(kAutoloaderDelayVariable, text, "microseconds or \"never\"");
      config.options.autoloader_delay = std::chrono::microseconds(*delay);
    }
  }
  if (const char* text = lookup(kStallAfterBatchVariable)) {
    config.options.stall_after_batch = parse_number<std::size_t>(text);
    if (!config.options.stall_after_batch) return bad(kStallAfterBatchVariable, text, "a batch");
  }
  if (const char* text = lookup(kStallAtPhaseVariable)) {
    const std::string_view value(text);
    const std::size_t colon = value.find(':');
    std::optional<std::size_t> call;
    std::optional<std::uint32_t> phase;
    if (colon != std::string_view::npos) {
      call = parse_number<std::size_t>(value.substr(0, colon));
      phase = parse_number<std::uint32_t>(value.substr(colon + 1));
    }
    if (!call || !phase) return bad(kStallAtPhaseVariable, text, "N:P");
    config.options.stall_at_phase = PhaseStall{*call, *phase};
  }
  if (const char* text = lookup(kAnswerDelayVariable)) {
    const auto delay = parse_number<std::uint32_t>(text);
    if (!delay) return bad(kAnswerDelayVariable, text, "microseconds");
    config.options.answer_delay = std::chrono::microseconds(*delay);
  }
  if (const char* text = lookup(kSkipOutputVariable)) {
    config.options.skip_output_of_call = parse_number<std::size_t>(text);
    if (!config.options.skip_output_of_call) return bad(kSkipOutputVariable, text, "a call");
  }
  const std::pair<const char*, bool*> flags[] = {
      {kStallAtSentinelVariable, &config.options.stall_at_sentinel},
      {kStallAtFinalMarkVariable, &config.options.stall_at_final_mark},
      {kAcknowledgeVariable, &config.options.acknowledge_without_reading},
      {kNoProgramVariable, &config.options.no_program},
  };
  for (const auto& [variable, flag] : flags) {
    if (const char* text = lookup(variable)) {
      auto value = parse_flag(variable, text);
      if (!value) return std::unexpected(value.error());
      *flag = *value;
    }
  }
  if (const char* text = lookup(kAuditVariable)) config.audit_path = text;
  if (const char* text = lookup(kHoldRecordVariable)) config.hold_record_path = text;
  return config;
}

}  // namespace kiv::emulator
