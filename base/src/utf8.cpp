#include "kiv/base/utf8.hpp"

namespace kiv::base {
namespace {

struct Sequence {
  std::size_t length;  // of the whole sequence when valid, else of its longest valid start
  bool valid;
};

// The sequence at the start of the non-empty `text`.
Sequence sequence_at(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, true};
  // Continuation bytes needed, and the range the first one must lie in (which rules out
  // overlong forms, surrogates and code points above U+10FFFF).
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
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
  } else {
    return {1, false};
  }
  std::size_t length = 1;
  while (length <= needed && length < text.size()) {
    const auto next = static_cast<unsigned char>(text[length]);
    const bool first = length == 1;
    if (next < (first ? low : 0x80) || next > (first ? high : 0xBF)) break;
    ++length;
  }
  return {length, length == needed + 1};
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Sequence sequence = sequence_at(text.substr(i));
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return i;
}

std::string lossy_utf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence sequence = sequence_at(bytes.substr(i));
    text.append(sequence.valid ? bytes.substr(i, sequence.length) : kReplacement);
    i += sequence.length;
  }
  return text;
}

}  // namespace kiv::base
