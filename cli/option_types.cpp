/*
 * Turns option text into values the commands can use: a device node and whole numbers within a
 * range. The node is settled in two stages: parsing fills a string from the flag or the
 * environment, and device_node later replaces an empty one with the first visible device or ends
 * the command.
 */
#include "option_types.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "kiv/driver/device_list.hpp"

namespace kiv::cli {

void add_device_node_option(CLI::App& command, std::string& device, const std::string& help) {
  command.add_option("--device", device, help)->envname(kDeviceVariable)->type_name(kPathValue);
}

std::string device_node(const std::string& given) {
  if (!given.empty()) return given;
  auto first = driver::first_visible_device();
  if (!first) fail(error_text(first.error()));
  return std::move(*first);
}

CLI::Validator number_between(std::uint64_t min, std::uint64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        const bool hex = text.starts_with("0x") || text.starts_with("0X");
        const std::string_view digits = std::string_view(text).substr(hex ? 2 : 0);
        std::uint64_t number = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number, hex ? 16 : 10);
        // Checked before the range, as from_chars consumes every digit even on overflow:
        // 99999999999999999999 is reported as out of range, while "12x" and a bare "0x" are not
        // numbers.
        if (digits.empty() || end != digits.data() + digits.size()) {
          return fmt::format("{} is not a number", text.empty() ? "an empty value" : text);
        }
        if (error == std::errc::result_out_of_range || number < min || number > max) {
          return fmt::format("{} is not between {} and {}", text, min, max);
        }
        // Decimal, so that the option's own reading (which takes a leading 0 as octal) agrees.
        text = std::to_string(number);
        return {};
      },
      "");
}

}  // namespace kiv::cli
