/*
 * Reads a pool failure by asking which alternative `value_` holds: Device wraps a driver error and
 * names its device, while Invalid and Unavailable carry just a message.
 */
#include "kiv/pool/pool_error.hpp"

#include "kiv/package/package_error.hpp"

namespace kiv::pool {

std::optional<std::string> PoolError::device() const {
  if (const auto* failed = std::get_if<Device>(&value_)) return failed->device;
  return std::nullopt;
}

// Unavailable has no kind, so a caller must be ready for an empty result.
std::optional<driver::ErrorKind> PoolError::kind() const {
  if (const auto* failed = std::get_if<Device>(&value_)) return failed->source.kind();
  if (is<Invalid>()) return driver::ErrorKind::invalid_input;
  return std::nullopt;
}

std::string PoolError::display() const {
  if (const auto* failed = std::get_if<Device>(&value_)) {
    return fmt::format("{}: {}", failed->device, failed->source);
  }
  if (const auto* invalid = std::get_if<Invalid>(&value_)) return invalid->message;
  // Unavailable is what remains here; std::get would throw for an alternative added without a
  // branch above.
  return std::get<Unavailable>(value_).message;
}

std::string PoolError::debug() const {
  if (const auto* failed = std::get_if<Device>(&value_)) {
    return fmt::format("Device {{ device: {}, source: {:?} }}",
                       package::debug_quote(failed->device), failed->source);
  }
  if (const auto* invalid = std::get_if<Invalid>(&value_)) {
    return fmt::format("Invalid({})", package::debug_quote(invalid->message));
  }
  return fmt::format("Unavailable({})",
                     package::debug_quote(std::get<Unavailable>(value_).message));
}

}  // namespace kiv::pool
