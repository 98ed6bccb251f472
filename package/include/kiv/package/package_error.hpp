// The package library's error value.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/error_formatter.hpp"
#include "kiv/base/export.hpp"

namespace kiv::package {

// The Cap'n Proto message reader's error, carried as the reader described it.
struct CapnpError {
  std::string description;
};

// A text field that is not valid UTF-8: where the valid prefix ends.
struct Utf8Error {
  std::size_t valid_up_to;
};

// A 16-bit value that names no enumerant of a schema enum.
struct SchemaEnumError {
  std::uint16_t value;
};

class KIV_EXPORT PackageError {
 public:
  struct Capnp {
    CapnpError source;
  };
  struct Io {
    std::error_code source;
  };
  struct Utf8 {
    Utf8Error source;
  };
  struct SchemaEnum {
    SchemaEnumError source;
  };
  struct Invalid {
    std::string message;
  };
  using Variant = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;

  PackageError(CapnpError source) : value_(Capnp{std::move(source)}) {}
  PackageError(std::error_code source) : value_(Io{source}) {}
  PackageError(Utf8Error source) : value_(Utf8{source}) {}
  PackageError(SchemaEnumError source) : value_(SchemaEnum{source}) {}
  PackageError(Invalid invalid) : value_(std::move(invalid)) {}

  static PackageError invalid(std::string message) { return Invalid{std::move(message)}; }

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // The text of an `Invalid` error; empty for the other variants.
  std::string_view invalid_message() const;

  // "invalid package: application has no tiles"
  std::string display() const;
  // Invalid("application has no tiles")
  std::string debug() const;

  friend bool operator==(const PackageError& a, const PackageError& b) {
    return a.debug() == b.debug();
  }

 private:
  Variant value_;
};

KIV_EXPORT std::string display(const CapnpError& error);
KIV_EXPORT std::string display(const Utf8Error& error);
KIV_EXPORT std::string display(const SchemaEnumError& error);

// Quotes text the way debug forms show it: in double quotes, with \" \\ \n \t and control
// characters escaped.
KIV_EXPORT std::string debug_quote(std::string_view text);

}  // namespace kiv::package

// `{}` gives the display text, `{:?}` the debug form.
template <>
struct fmt::formatter<kiv::package::PackageError>
    : kiv::base::ErrorFormatter<kiv::package::PackageError> {};
