#include "kiv/emulator/preload_config.hpp"

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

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

// "CODE:VALUE[,CODE:VALUE...]" with the value read by `parse_value`.
template <typename ParseValue>
std::expected<std::vector<std::pair<unsigned long, int>>, std::string> parse_pairs(
    const char* variable, std::string_view text, ParseValue parse_value) {
  std::vector<std::pair<unsigned long, int>> pairs;
  while (!text.empty()) {
    const std::string_view item = text.substr(0, text.find(','));
    text.remove_prefix(std::min(text.size(), item.size() + 1));
    const std::size_t colon = item.find(':');
    std::optional<unsigned long> code;
    std::optional<int> value;
    if (colon != std::string_view::npos) {
      code = parse_number<unsigned long>(item.substr(0, colon));
      value = parse_value(item.substr(colon + 1));
    }
    if (!code || !value) {
      return std::unexpected(fmt::format("{}: \"{}\" is not REQUEST:VALUE", variable, item));
    }
    pairs.emplace_back(*code, *value);
  }
  return pairs;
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
    auto pairs = parse_pairs(kFailRequestVariable, text, parse_errno);
    if (!pairs) return std::unexpected(pairs.error());
    config.failures = std::move(*pairs);
  }
  if (const char* text = lookup(kRequestResultVariable)) {
    auto parse_result = [](std::string_view value) -> std::optional<int> {
      int result = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
      if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
      }
      return result;
    };
    auto pairs = parse_pairs(kRequestResultVariable, text, parse_result);
    if (!pairs) return std::unexpected(pairs.error());
    config.results = std::move(*pairs);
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
    if (!call || !phase) return bad(kStallAtPhaseVariable, text, "CALL:PHASE");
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
  return config;
}

}  // namespace kiv::emulator
