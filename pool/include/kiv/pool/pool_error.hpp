// The device pool's error value: a device's own failure, named by its node, or a call the pool
// has no device for.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/error_formatter.hpp"
#include "kiv/base/export.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/runtime/runtime_error.hpp"

namespace kiv::pool {

class KIV_EXPORT PoolError {
 public:
  // A failure of one device: its runtime's error, and the device's node.
  struct Device {
    std::string device;
    runtime::RuntimeError source;
  };
  // The caller's mistake in what it asked of the pool itself (no devices, a device listed
  // twice, as many outputs as inputs).
  struct Invalid {
    std::string message;
  };
  // No device can take the work: none is left in the pool, no application is loaded, or the
  // pool is closed.
  struct Unavailable {
    std::string message;
  };
  using Variant = std::variant<Device, Invalid, Unavailable>;

  PoolError(Device device) : value_(std::move(device)) {}
  PoolError(Invalid invalid) : value_(std::move(invalid)) {}
  PoolError(Unavailable unavailable) : value_(std::move(unavailable)) {}

  static PoolError device(std::string device, runtime::RuntimeError source) {
    return Device{std::move(device), std::move(source)};
  }
  static PoolError invalid(std::string message) { return Invalid{std::move(message)}; }
  static PoolError unavailable(std::string message) { return Unavailable{std::move(message)}; }

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // The node of the device that failed; nullopt for the others.
  std::optional<std::string> device() const;
  // The kind of the device's error (DriverError::kind), invalid_input for Invalid; nullopt for
  // Unavailable.
  std::optional<driver::ErrorKind> kind() const;

  // "/dev/kiv1: device timeout: HSP register 0x3030: expected 0, observed 1",
  // "no device is left in the pool", "no devices to open"
  std::string display() const;
  // Device { device: "/dev/kiv1", source: Driver(Timeout("...")) },
  // Invalid("no devices to open"), Unavailable("the device pool is closed")
  std::string debug() const;

  friend bool operator==(const PoolError& a, const PoolError& b) { return a.debug() == b.debug(); }

 private:
  Variant value_;
};

}  // namespace kiv::pool

// `{}` gives the display text, `{:?}` the debug form.
template <>
struct fmt::formatter<kiv::pool::PoolError> : kiv::base::ErrorFormatter<kiv::pool::PoolError> {};
