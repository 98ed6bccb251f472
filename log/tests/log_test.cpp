/*
 * Tests the event facade through CapturingSink: lazy formatting, level filtering, field rendering
 * and removal of the sink. The sink slot is shared by the whole process, so each test keeps its
 * sink in a scope and leaves the slot empty for the next one.
 */
#include "kiv/log/log.hpp"
#include "kiv/log/capturing_sink.hpp"

#include <gtest/gtest.h>

namespace kiv::log {
namespace {

// Makes formatting observable: its formatter adds one to the pointed-to counter each time it runs.
struct CountsFormatting {
  int* formatted;
};

}  // namespace
}  // namespace kiv::log

template <>
struct fmt::formatter<kiv::log::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const kiv::log::CountsFormatting& counter, format_context& ctx) const {
    ++*counter.formatted;
    return fmt::formatter<std::string_view>::format("formatted", ctx);
  }
};

namespace kiv::log {
namespace {

TEST(Log, NothingIsFormattedWithoutASink) {
  int formatted = 0;
  // event returns at the enabled check, before to_value could reach the formatter, so the counter
  // stays 0.
  info("kiv_test", "event", field("value", CountsFormatting{&formatted}));
  EXPECT_EQ(formatted, 0);
  EXPECT_FALSE(enabled(Level::info));
}

TEST(Log, SinkReceivesEventsAtOrAboveItsLevel) {
  int formatted = 0;
  CapturingSink sink(Level::debug);
  // trace (0) is below the installed debug (1), so this event is dropped unformatted even though a
  // sink is present.
  trace("kiv_test", "hidden", field("value", CountsFormatting{&formatted}));
  debug("kiv_test", "shown", field("register", Hex{0x302C}), field("count", 7u),
        field("path", std::string_view("/dev/kiv0")));
  EXPECT_EQ(formatted, 0);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::debug);
  EXPECT_EQ(events[0].target, "kiv_test");
  EXPECT_EQ(events[0].message, "shown");
  EXPECT_EQ(events[0].field("register"), "0x302c");
  EXPECT_EQ(events[0].field("count"), "7");
  EXPECT_EQ(events[0].field("path"), "/dev/kiv0");
  EXPECT_EQ(events[0].field("missing"), std::nullopt);
}

TEST(Log, WarningsReachASinkInstalledForInfo) {
  CapturingSink sink(Level::info);
  warn("kiv_test", "kept", field("index", 0u));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::warn);
  EXPECT_EQ(level_name(events[0].level), "warn");
  EXPECT_EQ(events[0].field("index"), "0");
}

TEST(Log, SinkIsRemovedWhenItGoesAway) {
  { CapturingSink sink; }
  // The sink's destructor has put the threshold back to 4, and info is 2.
  EXPECT_FALSE(enabled(Level::info));
}

}  // namespace
}  // namespace kiv::log
