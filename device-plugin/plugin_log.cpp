#include "plugin_log.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kiv/log/text_sink.hpp"

namespace kiv::device_plugin {

LogSession::LogSession(const LogOptions& options) {
  if (options.format == "json") {
    sink_ = std::make_unique<log::JsonSink>(stderr);
  } else {
    sink_ = std::make_unique<log::TextSink>(stderr);
  }
  const log::Level minimum = options.verbosity <= 0   ? log::Level::warn
                             : options.verbosity == 1 ? log::Level::info
                             : options.verbosity == 2 ? log::Level::debug
                                                      : log::Level::trace;
  log::set_sink(sink_.get(), minimum);
}

LogSession::~LogSession() {
  log::set_sink(nullptr);
}

void report_error(const LogOptions& options, std::string_view text, std::string_view hint) {
  std::string report;
  if (options.format == "json") {
    nlohmann::json fields = nlohmann::json::object();
    if (!hint.empty()) fields["hint"] = hint;
    const nlohmann::json line = {{"timestamp", log::rfc3339_utc(std::chrono::system_clock::now())},
                                 {"level", "error"},
                                 {"target", kLogTarget},
                                 {"message", text},
                                 {"fields", std::move(fields)}};
    report = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
  } else {
    report = fmt::format("kiv-device-plugin: {}\n", text);
    if (!hint.empty()) report += fmt::format("{}\n", hint);
  }
  std::fputs(report.c_str(), stderr);
}

}  // namespace kiv::device_plugin
