/*
 * Exercises KIV_TRY inside functions that return std::expected: twice leaves at its first failing
 * step with the error converted from Inner to Outer, and moved_out takes a value that cannot be
 * copied.
 */
#include "kiv/base/try.hpp"

#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string text;
};
struct Outer {
  // Not explicit, because the macro's return statement relies on the implicit conversion from
  // Inner.
  Outer(Inner inner) : text("outer: " + inner.text) {}
  std::string text;
};

[[nodiscard]] std::expected<int, Inner> number(bool ok) {
  if (!ok) return std::unexpected(Inner{"no number"});
  return 7;
}
[[nodiscard]] std::expected<void, Inner> step(bool ok) {
  if (!ok) return std::unexpected(Inner{"step failed"});
  return {};
}
[[nodiscard]] std::expected<std::unique_ptr<int>, Inner> owned() {
  return std::make_unique<int>(3);
}

[[nodiscard]] std::expected<int, Outer> twice(bool first, bool second) {
  // A std::expected<void, Inner> yields nothing, so the macro stands alone as a statement.
  KIV_TRY(step(first));
  const int value = KIV_TRY(number(second));
  return value * 2;
}

[[nodiscard]] std::expected<int, Inner> moved_out() {
  std::unique_ptr<int> value = KIV_TRY(owned());
  return *value;
}

TEST(Try, YieldsTheValueOrReturnsTheConvertedError) {
  // Both steps succeed, so number gives 7 and twice doubles it.
  EXPECT_EQ(twice(true, true).value(), 14);
  EXPECT_EQ(twice(false, true).error().text, "outer: step failed");
  EXPECT_EQ(twice(true, false).error().text, "outer: no number");
}

TEST(Try, MovesMoveOnlyValues) {
  EXPECT_EQ(moved_out().value(), 3);
}

}  // namespace
