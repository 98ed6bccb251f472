// How a kiv command fails: it throws Exit with the exit status and the error's text, which
// main() reports ("kiv: <text>" on stderr, or a JSON line) and returns once the running
// subcommand has given control back, releasing what it held. Anything else thrown below a
// command ends as "kiv: <what>" with status 1.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kiv::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Ends the program with `status` once the running subcommand returns control to main, reporting
// `error` when there is one.
struct Exit {
  int status;
  std::string error{};
};

// Ends the program with status 1, reporting "kiv: <text>".
[[noreturn]] void fail(const std::string& text);
// Ends the program with the usage status, 2, reporting "kiv: <text>".
[[noreturn]] void usage_error(const std::string& text);

// The text kiv reports for a failed result's error, after "ABOUT: " (the file or device it is
// about) when `about` is given: the display text of the stack's errors, the message of a
// package description's error or of a system error, or the error itself when it is text.
template <typename Error>
std::string error_text(const Error& error, std::string_view about = {}) {
  std::string text;
  if constexpr (std::is_convertible_v<const Error&, std::string_view>) {
    text = std::string_view(error);
  } else if constexpr (std::is_same_v<Error, std::error_code>) {
    text = error.message();
  } else if constexpr (requires { error.display(); }) {
    text = error.display();
  } else {
    text = error.message;
  }
  return about.empty() ? text : fmt::format("{}: {}", about, text);
}

// The value of `result`; a failure ends the command as fail() does, with its error's text.
template <typename T, typename Error>
T value_or_fail(std::expected<T, Error>&& result, std::string_view about = {}) {
  if (!result) fail(error_text(result.error(), about));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kiv::cli
