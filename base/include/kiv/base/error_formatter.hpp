// fmt support shared by the stack's error values: `{}` gives the error's display text and
// `{:?}` its debug form.
#pragma once

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace kiv::base {

// Base of fmt::formatter<Error> for any Error with display() and debug().
template <typename Error>
struct ErrorFormatter {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an error");
    return it;
  }

  auto format(const Error& error, fmt::format_context& ctx) const {
    const std::string text = debug ? error.debug() : error.display();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace kiv::base
