// The runtime's error value: a driver error passed up unchanged.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/error_formatter.hpp"
#include "kiv/driver/driver_error.hpp"

namespace kiv::runtime {

class RuntimeError {
 public:
  struct Driver {
    driver::DriverError source;
  };
  using Variant = std::variant<Driver>;

  RuntimeError(driver::DriverError source) : value_(Driver{std::move(source)}) {}

  const Variant& value() const { return value_; }
  // The wrapped driver error.
  const driver::DriverError& driver_error() const { return std::get<Driver>(value_).source; }

  // The kind of the error (DriverError::kind) and, for an io error, its errno.
  driver::ErrorKind kind() const { return driver_error().kind(); }
  int os_error() const { return driver_error().os_error(); }

  // The driver error's display text.
  std::string display() const { return driver_error().display(); }
  // Driver(Timeout("hardware autoloader"))
  std::string debug() const { return "Driver(" + driver_error().debug() + ")"; }

  friend bool operator==(const RuntimeError& a, const RuntimeError& b) {
    return a.debug() == b.debug();
  }

 private:
  Variant value_;
};

}  // namespace kiv::runtime

// `{}` gives the display text, `{:?}` the debug form.
template <>
struct fmt::formatter<kiv::runtime::RuntimeError>
    : kiv::base::ErrorFormatter<kiv::runtime::RuntimeError> {};
