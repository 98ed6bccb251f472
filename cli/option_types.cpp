#include "option_types.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kiv::cli {

void add_device_node_option(CLI::App& command, std::string& device) {
  command.add_option("--device", device, "Device node")
      ->capture_default_str()
      ->envname("KIV_DEVICE")
      ->type_name(kPathValue);
}

CLI::Validator number_between(std::uint64_t min, std::uint64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        const bool hex = text.starts_with("0x") || text.starts_with("0X");
        const std::string_view digits = std::string_view(text).substr(hex ? 2 : 0);
        std::uint64_t number = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number, hex ? 16 : 10);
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
