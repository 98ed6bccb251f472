// The driver's error value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/error_formatter.hpp"
#include "kiv/base/export.hpp"
#include "kiv/package/package_error.hpp"

namespace kiv::driver {

// The ELF reader's error, carried as the reader described it.
struct ElfError {
  std::string message;
};

// What kind of failure an error is, for a caller that branches on it.
enum class ErrorKind {
  // The caller's input or the files it named: a package, bootloader, configuration image,
  // call name or input length the stack refuses.
  invalid_input,
  // A system call failed; os_error() gives its errno. A device held by another open is io
  // with EBUSY.
  io,
  // The device did not answer within its deadline.
  timeout,
  // A stop was requested (a stop token, a load's progress callback).
  cancelled,
  // The device answered against the protocol (an unexpected reply, a register that does not
  // clear).
  device_protocol,
};

// The caller's mistake an invalid-input error stands for, for a caller that answers each one its
// own way (the Python module raises KeyError for an unknown call, ValueError for a length).
enum class InvalidReason {
  unknown_call,    // no host call of that name
  input_length,    // an input that is not the call's input length
  output_length,   // an output buffer that is not the call's output length
  not_started,     // a call on a host session that was not started
  shared_buffers,  // an output buffer that shares memory with the input of a streaming call
};

class KIV_EXPORT DriverError {
 public:
  struct Io {
    std::string_view operation;  // static text naming the failed step
    std::error_code source;
  };
  struct Invalid {
    std::string message;
    bool from_device = false;  // the device's answer, not the caller's input
    // Set where the message tells a caller's mistake; for input_length and output_length,
    // `call_length` is the length the call takes.
    std::optional<InvalidReason> reason = std::nullopt;
    std::uint64_t call_length = 0;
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
  // The device is held by another open (Device::open's exclusive hold), in this process or
  // another; `pid` 0 when the system does not tell which process: "device busy: NODE is held by
  // process PID (PROGRAM)", "device busy: NODE is already held".
  struct Busy {
    std::string node;
    int pid = 0;
    std::string program;  // the holder's command name, when known
  };
  using Variant = std::variant<Io, Invalid, Timeout, Package, Elf, Cancelled, Busy>;

  DriverError(Io io) : value_(io) {}
  DriverError(Invalid invalid) : value_(std::move(invalid)) {}
  DriverError(Timeout timeout) : value_(std::move(timeout)) {}
  DriverError(package::PackageError source) : value_(Package{std::move(source)}) {}
  DriverError(ElfError source) : value_(Elf{std::move(source)}) {}
  DriverError(Cancelled cancelled) : value_(std::move(cancelled)) {}
  DriverError(Busy busy) : value_(std::move(busy)) {}

  // `operation` is static text naming the failed step.
  static DriverError io(std::string_view operation, std::error_code source) {
    return Io{operation, source};
  }
  static DriverError invalid(std::string message) { return Invalid{std::move(message)}; }
  // An Invalid error for a caller's mistake, with its reason beside the same texts; for a length,
  // `call_length` is the length the call takes.
  static DriverError invalid(std::string message, InvalidReason reason,
                             std::uint64_t call_length = 0) {
    return Invalid{std::move(message), false, reason, call_length};
  }
  // An Invalid error about what the device answered: the same texts, kind device_protocol.
  static DriverError device_protocol(std::string message) {
    return Invalid{std::move(message), true};
  }
  static DriverError timeout(std::string message) { return Timeout{std::move(message)}; }
  static DriverError cancelled(std::string message) { return Cancelled{std::move(message)}; }

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // The kind of this error; a package error is io when reading the package failed, else
  // invalid_input, as is an ELF error.
  ErrorKind kind() const;
  // The errno of an io error (its error code's value), 0 for any other kind.
  int os_error() const;
  // The reason of an invalid-input error that tells a caller's mistake, nullopt for any other.
  std::optional<InvalidReason> invalid_reason() const;
  // The length the call takes, for the reasons input_length and output_length; 0 otherwise.
  std::uint64_t call_length() const;

  // "open KIV device: No such file or directory", "device timeout: hardware autoloader",
  // "operation cancelled: hardware autoloader",
  // "device busy: /dev/kiv0 is held by process 4242 (kiv)"
  std::string display() const;
  // Io { operation: "open KIV device", source: ... }, Timeout("hardware autoloader"),
  // Busy { node: "/dev/kiv0", pid: 4242, program: "kiv" }
  std::string debug() const;

  friend bool operator==(const DriverError& a, const DriverError& b) {
    return a.debug() == b.debug();
  }

 private:
  Variant value_;
};

// An `Io` error for `operation` with the calling thread's last OS error, captured at once.
KIV_EXPORT DriverError io_error(std::string_view operation);

}  // namespace kiv::driver

// `{}` gives the display text, `{:?}` the debug form.
template <>
struct fmt::formatter<kiv::driver::DriverError>
    : kiv::base::ErrorFormatter<kiv::driver::DriverError> {};
