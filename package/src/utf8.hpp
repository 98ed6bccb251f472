// UTF-8 validation of text fields.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/package/package_error.hpp"

namespace kiv::package {

// Nothing when `text` is valid UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF); otherwise where its valid prefix ends.
std::optional<Utf8Error> check_utf8(std::string_view text);

}  // namespace kiv::package
