/*
 * Turns package errors into text in two forms: `display` writes a sentence for people, while
 * `debug` writes a constructor-like form with its strings quoted. Both member functions visit the
 * variant in `value_` with one lambda per alternative. The display lambdas prefix what the free
 * `display` overloads return, and the debug lambdas pass text through `debug_quote`.
 */
#include "kiv/package/package_error.hpp"

namespace kiv::package {
namespace {

// Inherits the call operators of several lambdas, so std::visit picks one by the alternative's
// type; an alternative no lambda accepts fails to compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Doubled braces are fmt's escape for literal ones.
std::string debug_os_error(std::error_code code) {
  return fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quote(code.message()));
}

}  // namespace

std::string display(const CapnpError& error) {
  return error.description;
}

std::string display(const Utf8Error& error) {
  return fmt::format("invalid UTF-8 sequence after {} valid bytes", error.valid_up_to);
}

std::string display(const SchemaEnumError& error) {
  return fmt::format("{} is not an enumerant of the schema", error.value);
}

std::string debug_quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        // Without the cast, bytes of multi-byte UTF-8 sequences would be negative where char is
        // signed, and so be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

// The view borrows from this error, so it must not outlive it; other alternatives give an empty
// view.
std::string_view PackageError::invalid_message() const {
  if (const auto* invalid = std::get_if<Invalid>(&value_)) return invalid->message;
  return {};
}

std::string PackageError::display() const {
  // The `package::` prefix is needed because the member `display` hides the free overloads.
  return std::visit(
      Overloaded{
          [](const Capnp& e) { return "Cap'n Proto error: " + package::display(e.source); },
          [](const Io& e) { return "I/O error: " + e.source.message(); },
          [](const Utf8& e) { return "invalid UTF-8 text: " + package::display(e.source); },
          [](const SchemaEnum& e) {
            return "unknown schema enum value: " + package::display(e.source);
          },
          [](const Invalid& e) { return "invalid package: " + e.message; },
      },
      value_);
}

std::string PackageError::debug() const {
  return std::visit(
      Overloaded{
          [](const Capnp& e) {
            return fmt::format("Capnp({})", debug_quote(e.source.description));
          },
          [](const Io& e) { return fmt::format("Io({})", debug_os_error(e.source)); },
          [](const Utf8& e) {
            return fmt::format("Utf8(Utf8Error {{ valid_up_to: {} }})", e.source.valid_up_to);
          },
          [](const SchemaEnum& e) { return fmt::format("SchemaEnum({})", e.source.value); },
          [](const Invalid& e) { return fmt::format("Invalid({})", debug_quote(e.message)); },
      },
      value_);
}

}  // namespace kiv::package
