#include "log_session.hpp"

#include <cstdio>

#include "call_event_filter.hpp"
#include "kiv/log/text_sink.hpp"

namespace kiv::cli {

LogSession::LogSession(const LogOptions& options) {
  // -q installs no sink: no event shows.
  if (options.quiet) return;
  if (options.format == "json") {
    sink_ = std::make_unique<log::JsonSink>(stderr);
  } else if (options.verbosity >= 2) {
    sink_ = std::make_unique<log::TextSink>(stderr, options.started);
  } else {
    sink_ = std::make_unique<log::TextSink>(stderr);
  }
  // Warnings always show; each -v shows one level more.
  const log::Level minimum = options.verbosity <= 0   ? log::Level::warn
                             : options.verbosity == 1 ? log::Level::info
                             : options.verbosity == 2 ? log::Level::debug
                                                      : log::Level::trace;
  if (options.verbosity == 1) filter_ = std::make_unique<CallEventFilter>(*sink_);
  log::set_sink(filter_ ? filter_.get() : sink_.get(), minimum);
}

// The sink is uninstalled before it goes.
LogSession::~LogSession() {
  log::set_sink(nullptr);
}

}  // namespace kiv::cli
