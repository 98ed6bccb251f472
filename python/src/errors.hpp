// The library's error values as Python exceptions: kiv.Error and one subclass per kind of
// error, some of which are also the built-in exceptions a Python user catches (kiv.Io is an
// OSError with errno, strerror and, where known, filename; an unknown host call is a KeyError, a
// wrong length a ValueError). The error's display text is an exception's `message`, and its
// str() but where Python users expect other words: an OSError that names its file, a caller's
// mistake in a call. repr() is the error's debug form (also its `debug` attribute).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "kiv/driver/driver_error.hpp"
#include "kiv/package/package_error.hpp"
#include "kiv/pool/pool_error.hpp"
#include "kiv/runtime/runtime_error.hpp"

namespace kiv::python {

// The file an Io error of `operation` (DriverError::Io's) is about: its `filename`. `named_by`
// says where the path came from when the caller did not pass it (an environment variable).
struct IoFile {
  std::string_view operation;
  std::string path;
  std::string_view named_by = {};
};

// Adds kiv.Error and its subclasses to `module`.
void add_error_classes(pybind11::module_& module);

// Raise the exception of `error` (throw pybind11::error_already_set), an Io error with the
// filename given for it. GIL held.
[[noreturn]] void raise_error(const package::PackageError& error,
                              const std::optional<std::string>& filename = std::nullopt);
[[noreturn]] void raise_error(const driver::DriverError& error, std::span<const IoFile> files = {});
[[noreturn]] void raise_error(const runtime::RuntimeError& error,
                              std::span<const IoFile> files = {});
// A device's error as its kind's exception, whose text names the device; kiv.Invalid and
// kiv.Unavailable for the pool's own. GIL held.
[[noreturn]] void raise_error(const pool::PoolError& error);
// Raise `error`, a caller's mistake in a call (DriverError::invalid_reason), with `text` as its
// str(). GIL held.
[[noreturn]] void raise_mistake(const driver::DriverError& error, std::string text);
// Raise a kiv.Invalid of the binding's own, without an error value behind it. GIL held.
[[noreturn]] void raise_invalid(const std::string& text);

// The value of `result`, or its error raised with `context` (raise_error).
template <typename T, typename E, typename... Context>
T value_or_raise(std::expected<T, E>&& result, const Context&... context) {
  if (!result) raise_error(result.error(), context...);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kiv::python
