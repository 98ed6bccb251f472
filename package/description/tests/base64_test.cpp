/*
 * Pins the base64 functions to known pairs in both directions, covering each padding length, and
 * checks that the decoder refuses near misses.
 */
#include "base64.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::package {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xFF\xEE\xDD", "/+7d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), bytes(c.plain)) << c.encoded;
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  // "Zh==" has correct length and padding, but h leaves a set bit beyond the single decoded byte,
  // so only "Zg==" may stand for "f".
  for (const std::string text : {"Zg", "Zg=", "Zg===", "Z===", "=Zg=", "Zg==Zg==", "Zh==", "Zm9=",
                                 "Zm 9", "Zm9v\n", "AB=="}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kiv::package
