/*
 * Validates UTF-8 in one forward pass that steps over a whole sequence at a time, so `i` rests on
 * the start of a sequence and, on failure, equals the length of the valid prefix.
 */
#include "utf8.hpp"

#include <cstdint>

namespace kiv::package {

std::optional<Utf8Error> check_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (excludes overlong forms,
    // surrogates and code points above U+10FFFF).
    std::size_t length = 0;
    // For example, ED A0 80 would encode the surrogate U+D800; lead ED caps the second byte at 9F,
    // which refuses it.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
      return Utf8Error{i};
    }
    // Keeps the reads below inside the text.
    if (size - i < length) return Utf8Error{i};
    if (bytes[i + 1] < low || bytes[i + 1] > high) return Utf8Error{i};
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return Utf8Error{i};
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace kiv::package
