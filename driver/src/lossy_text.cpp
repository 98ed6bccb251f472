#include "lossy_text.hpp"

namespace kiv::driver {

std::string lossy_text(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += bytes[i++];
      continue;
    }
    // Continuation bytes needed, and the range the first one must lie in (which rules out
    // overlong forms, surrogates and code points above U+10FFFF).
    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t length = 1;  // bytes of a valid prefix, lead included
    while (length <= needed && i + length < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + length]);
      const bool first = length == 1;
      if (next < (first ? low : 0x80) || next > (first ? high : 0xBF)) break;
      ++length;
    }
    if (needed > 0 && length == needed + 1) {
      text.append(bytes.substr(i, length));
    } else {
      text.append(kReplacement);
    }
    i += length;
  }
  return text;
}

}  // namespace kiv::driver
