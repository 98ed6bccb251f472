// Structured event facade shared by the libraries.
//
// An event is a level, a target (the emitting library), a fixed message and named fields.
// No sink is installed by default; the embedding program installs one. When no sink listens
// at an event's level, nothing is formatted and nothing is allocated.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/export.hpp"

namespace kiv::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3 };

KIV_EXPORT std::string_view level_name(Level level);

// A register offset or tile address, recorded as "0x" followed by lower-case hex.
struct Hex {
  std::uint64_t value;
};

// An owned field value: unsigned and signed integers stay numbers, everything else is text.
using Value = std::variant<std::uint64_t, std::int64_t, std::string>;

struct Field {
  std::string_view name;
  Value value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class KIV_EXPORT Sink {
 public:
  virtual ~Sink() = default;
  // Called for every event at or above the level the sink was installed with. May be called
  // from any thread; implementations synchronise themselves.
  virtual void write(const Event& event) = 0;
};

// Installs `sink` (or removes the current one with nullptr) for events at `minimum` and above.
// The sink must outlive its installation.
KIV_EXPORT void set_sink(Sink* sink, Level minimum = Level::trace);

namespace detail {
KIV_EXPORT extern std::atomic<int> threshold;  // lowest enabled level, or 4 when no sink listens
KIV_EXPORT void dispatch(Level level, std::string_view target, std::string_view message,
                         std::span<const Field> fields);

template <typename T>
Value to_value(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::string(value ? "true" : "false");
  } else if constexpr (std::unsigned_integral<T>) {
    return std::uint64_t{value};
  } else if constexpr (std::signed_integral<T>) {
    return std::int64_t{value};
  } else if constexpr (std::is_same_v<T, Hex>) {
    return fmt::format("0x{:x}", value.value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    // Anything else fmt can format becomes text.
    return fmt::format("{}", value);
  }
}
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::threshold.load(std::memory_order_relaxed);
}

// A named field that refers to its value; formatted only when a sink listens.
template <typename T>
struct FieldRef {
  std::string_view name;
  const T& value;
};

template <typename T>
FieldRef<T> field(std::string_view name, const T& value) {
  return {name, value};
}

template <typename... T>
void event(Level level, std::string_view target, std::string_view message, FieldRef<T>... fields) {
  if (!enabled(level)) return;
  const Field owned[sizeof...(T) + 1] = {Field{fields.name, detail::to_value(fields.value)}...,
                                         Field{{}, Value{}}};
  detail::dispatch(level, target, message, std::span<const Field>(owned, sizeof...(T)));
}

template <typename... T>
void trace(std::string_view target, std::string_view message, FieldRef<T>... fields) {
  event(Level::trace, target, message, fields...);
}
template <typename... T>
void debug(std::string_view target, std::string_view message, FieldRef<T>... fields) {
  event(Level::debug, target, message, fields...);
}
template <typename... T>
void info(std::string_view target, std::string_view message, FieldRef<T>... fields) {
  event(Level::info, target, message, fields...);
}
template <typename... T>
void warn(std::string_view target, std::string_view message, FieldRef<T>... fields) {
  event(Level::warn, target, message, fields...);
}

// Renders a value as text: numbers in decimal, text as it is.
KIV_EXPORT std::string to_text(const Value& value);

}  // namespace kiv::log
