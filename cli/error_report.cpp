/*
 * Builds the report of a fatal error as one string and writes it to standard error. The plain
 * format keeps the text whole and puts the usage line after it, while JSON splits the text at its
 * hint lines into a message and a joined hint field.
 */
#include "error_report.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "kiv/log/text_sink.hpp"

namespace kiv::cli {
namespace {

constexpr std::string_view kHintLine = "\nkiv: hint: ";

std::string json_line(std::string_view text, std::string_view usage) {
  std::vector<std::string_view> hints;
  const std::size_t first_hint = text.find(kHintLine);
  const std::string_view message = text.substr(0, first_hint);
  // For "bad\nkiv: hint: a\nkiv: hint: b" the message is "bad" and the hints are "a" and "b". At
  // the last hint `next` is npos, and substr cuts the oversized count at the end of the text.
  for (std::size_t at = first_hint; at != std::string_view::npos;) {
    const std::size_t next = text.find(kHintLine, at + kHintLine.size());
    hints.push_back(text.substr(at + kHintLine.size(), next - at - kHintLine.size()));
    at = next;
  }
  if (!usage.empty()) hints.push_back(usage);
  nlohmann::json fields = nlohmann::json::object();
  if (!hints.empty()) fields["hint"] = fmt::format("{}", fmt::join(hints, "; "));
  const nlohmann::json line = {{"timestamp", log::rfc3339_utc(std::chrono::system_clock::now())},
                               {"level", "error"},
                               {"target", "kiv"},
                               {"message", message},
                               {"fields", std::move(fields)}};
  // Without the replace handler, dump throws on text that is not valid UTF-8.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

}  // namespace

void report_error(const LogOptions& options, std::string_view text, std::string_view usage) {
  const std::string report =
      options.format == "json"
          ? json_line(text, usage)
          : fmt::format("kiv: {}\n{}", text, usage.empty() ? "" : fmt::format("{}\n", usage));
  std::fputs(report.c_str(), stderr);
}

}  // namespace kiv::cli
