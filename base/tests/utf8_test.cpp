#include "kiv/base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kiv::base {
namespace {

TEST(Utf8, ValidPrefixEndsAtTheFirstInvalidSequence) {
  const struct {
    std::string text;
    std::size_t valid;
  } cases[] = {
      {"", 0},
      {"plain ascii", 11},
      {"\xC3\xA9t\xC3\xA9", 5},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 7},  // euro sign, then U+1F600
      {"ab\x80", 2},                        // stray continuation byte
      {"ab\xC0\x80", 2},                    // overlong NUL
      {"\xE0\x9F\xBF", 0},                  // overlong three-byte form
      {"x\xED\xA0\x80", 1},                 // surrogate
      {"\xF4\x90\x80\x80", 0},              // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"ok\xE2\x82", 2},  // breaks off at the end
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8_prefix(c.text), c.valid) << c.text;
}

TEST(Utf8, LossyTextReplacesEachInvalidSequence) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"/dev/kiv0", "/dev/kiv0"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xFF\xC3", "\uFFFD\uFFFD"},
      {"\xE2\x82x", "\uFFFDx"},  // a broken-off sequence is one replacement
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate's bytes are each invalid
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace kiv::base
