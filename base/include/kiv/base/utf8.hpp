// UTF-8 checks: valid means no overlong forms, no surrogates and no values above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kiv/base/export.hpp"

namespace kiv::base {

// Bytes in the longest valid UTF-8 prefix of `text`: text.size() when all of it is valid,
// otherwise where its first invalid sequence starts.
KIV_EXPORT std::size_t valid_utf8_prefix(std::string_view text);

// `bytes` with each invalid sequence (a stray byte, or the longest valid start of a sequence
// that breaks off) replaced by U+FFFD.
KIV_EXPORT std::string lossy_utf8(std::string_view bytes);

}  // namespace kiv::base
