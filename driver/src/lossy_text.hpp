// Text from bytes that may not be valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kiv::driver {

// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace kiv::driver
