/*
 * Classifies and prints DriverError, a variant over the ways a driver operation can fail. The kind
 * and both texts come from visiting the variant with one lambda per alternative, while the detail
 * getters probe for the alternatives that carry the detail and otherwise return 0 or nothing.
 * io_error works the other way and builds an error from errno.
 */
#include "kiv/driver/driver_error.hpp"

#include <cerrno>

namespace kiv::driver {
namespace {

// Merges the lambdas into one overload set for std::visit; without the using line their call
// operators would be ambiguous. No visit below has a catch-all, so a new alternative must be
// handled in each of them.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

ErrorKind DriverError::kind() const {
  return std::visit(
      Overloaded{
          [](const Io&) { return ErrorKind::io; },
          [](const Invalid& e) {
            // One alternative serves both sides: bad data from the device is a protocol error, the
            // rest counts as bad input.
            return e.from_device ? ErrorKind::device_protocol : ErrorKind::invalid_input;
          },
          [](const Timeout&) { return ErrorKind::timeout; },
          [](const Package& e) {
            return e.source.is<package::PackageError::Io>() ? ErrorKind::io
                                                            : ErrorKind::invalid_input;
          },
          [](const Elf&) { return ErrorKind::invalid_input; },
          [](const Cancelled&) { return ErrorKind::cancelled; },
          [](const Busy&) { return ErrorKind::io; },
      },
      value_);
}

// Yields a number for the same three cases that kind reports as io: Io itself, Busy as EBUSY, and
// an I/O error nested in a package error. Everything else gives 0.
int DriverError::os_error() const {
  if (const auto* io = std::get_if<Io>(&value_)) return io->source.value();
  if (is<Busy>()) return EBUSY;
  if (const auto* package = std::get_if<Package>(&value_)) {
    if (const auto* io = std::get_if<package::PackageError::Io>(&package->source.value())) {
      return io->source.value();
    }
  }
  return 0;
}

std::optional<InvalidReason> DriverError::invalid_reason() const {
  const auto* invalid = std::get_if<Invalid>(&value_);
  // The reason is itself optional, so an empty result means either another alternative or an
  // Invalid without a reason.
  return invalid == nullptr ? std::nullopt : invalid->reason;
}

std::uint64_t DriverError::call_length() const {
  const auto* invalid = std::get_if<Invalid>(&value_);
  return invalid == nullptr ? 0 : invalid->call_length;
}

std::string DriverError::display() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("{}: {}", e.operation, e.source.message()); },
          [](const Invalid& e) { return "invalid device data: " + e.message; },
          [](const Timeout& e) { return "device timeout: " + e.message; },
          [](const Package& e) { return "package error: " + e.source.display(); },
          [](const Elf& e) { return "ELF error: " + e.source.message; },
          [](const Cancelled& e) { return "operation cancelled: " + e.message; },
          [](const Busy& e) {
            // A pid of 0 or less means the holder is not known, so the text names only the node.
            if (e.pid <= 0) return fmt::format("device busy: {} is already held", e.node);
            if (e.program.empty()) {
              return fmt::format("device busy: {} is held by process {}", e.node, e.pid);
            }
            return fmt::format("device busy: {} is held by process {} ({})", e.node, e.pid,
                               e.program);
          },
      },
      value_);
}

std::string DriverError::debug() const {
  using package::debug_quote;
  return std::visit(
      Overloaded{
          [](const Io& e) {
            return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}",
                               debug_quote(e.operation), e.source.value(),
                               debug_quote(e.source.message()));
          },
          [](const Invalid& e) { return fmt::format("Invalid({})", debug_quote(e.message)); },
          [](const Timeout& e) { return fmt::format("Timeout({})", debug_quote(e.message)); },
          [](const Package& e) { return fmt::format("Package({})", e.source.debug()); },
          [](const Elf& e) { return fmt::format("Elf({})", debug_quote(e.source.message)); },
          [](const Cancelled& e) { return fmt::format("Cancelled({})", debug_quote(e.message)); },
          [](const Busy& e) {
            return fmt::format("Busy {{ node: {}, pid: {}, program: {} }}", debug_quote(e.node),
                               e.pid, debug_quote(e.program));
          },
      },
      value_);
}

DriverError io_error(std::string_view operation) {
  // Copied first, since building the error may run library code that overwrites errno. Callers
  // must likewise come here straight after the failing call.
  const int error = errno;
  return DriverError::io(operation, std::error_code(error, std::system_category()));
}

}  // namespace kiv::driver
