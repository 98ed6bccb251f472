/*
 * Routes an event to at most one installed sink and turns levels and field values into text. The
 * sink pointer and the threshold are separate atomics: the inline enabled check reads just the
 * threshold, while dispatch reads both.
 */
#include "kiv/log/log.hpp"

#include <type_traits>

namespace kiv::log {
namespace {

// One above Level::warn (3), so enabled is false for every level.
constexpr int kNoSink = 4;
std::atomic<Sink*> installed_sink{nullptr};

}  // namespace

namespace detail {

std::atomic<int> threshold{kNoSink};

void dispatch(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields) {
  Sink* sink = installed_sink.load(std::memory_order_acquire);
  // Checked again because set_sink may have run since the caller's enabled check.
  if (sink == nullptr || static_cast<int>(level) < threshold.load(std::memory_order_relaxed)) {
    return;
  }
  sink->write(Event{level, target, message, fields});
}

}  // namespace detail

void set_sink(Sink* sink, Level minimum) {
  // Release pairs with the acquire load in dispatch, so a thread that sees the pointer also sees
  // the writes made before it was installed.
  installed_sink.store(sink, std::memory_order_release);
  detail::threshold.store(sink == nullptr ? kNoSink : static_cast<int>(minimum),
                          std::memory_order_relaxed);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "trace";
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
  }
  return "unknown";
}

std::string to_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace kiv::log
