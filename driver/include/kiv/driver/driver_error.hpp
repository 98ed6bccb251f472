// The driver's error value.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/error_formatter.hpp"
#include "kiv/package/package_error.hpp"

namespace kiv::driver {

// The ELF reader's error, carried as the reader described it.
struct ElfError {
  std::string message;
};

class DriverError {
 public:
  struct Io {
    std::string_view operation;  // static text naming the failed step
    std::error_code source;
  };
  struct Invalid {
    std::string message;
  };
  struct Timeout {
    std::string message;
  };
  struct Package {
    package::PackageError source;
  };
  struct Elf {
    ElfError source;
  };
  // A wait ended early because its stop was requested (Device::set_stop_token), or a load
  // because its progress callback asked it to stop (Loader::load).
  struct Cancelled {
    std::string message;
  };
  using Variant = std::variant<Io, Invalid, Timeout, Package, Elf, Cancelled>;

  DriverError(Io io) : value_(io) {}
  DriverError(Invalid invalid) : value_(std::move(invalid)) {}
  DriverError(Timeout timeout) : value_(std::move(timeout)) {}
  DriverError(package::PackageError source) : value_(Package{std::move(source)}) {}
  DriverError(ElfError source) : value_(Elf{std::move(source)}) {}
  DriverError(Cancelled cancelled) : value_(std::move(cancelled)) {}

  static DriverError invalid(std::string message) { return Invalid{std::move(message)}; }
  static DriverError timeout(std::string message) { return Timeout{std::move(message)}; }
  static DriverError cancelled(std::string message) { return Cancelled{std::move(message)}; }

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // "open KIV device: No such file or directory", "device timeout: hardware autoloader",
  // "operation cancelled: hardware autoloader"
  std::string display() const;
  // Io { operation: "open KIV device", source: ... }, Timeout("hardware autoloader")
  std::string debug() const;

  friend bool operator==(const DriverError& a, const DriverError& b) {
    return a.debug() == b.debug();
  }

 private:
  Variant value_;
};

// An `Io` error for `operation` with the calling thread's last OS error, captured at once.
DriverError io_error(std::string_view operation);

}  // namespace kiv::driver

// `{}` gives the display text, `{:?}` the debug form.
template <>
struct fmt::formatter<kiv::driver::DriverError>
    : kiv::base::ErrorFormatter<kiv::driver::DriverError> {};
