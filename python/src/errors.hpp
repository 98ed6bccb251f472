// The library's error values as Python exceptions: kiv.Error and one subclass per kind of
// error. str() of an exception is the error's display text, repr() its debug form (also its
// `debug` attribute).
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "kiv/driver/driver_error.hpp"
#include "kiv/package/package_error.hpp"
#include "kiv/runtime/runtime_error.hpp"

namespace kiv::python {

// Adds kiv.Error and its subclasses to `module`.
void add_error_classes(pybind11::module_& module);

// Raise the exception of `error` (throw pybind11::error_already_set). GIL held.
[[noreturn]] void raise_error(const package::PackageError& error);
[[noreturn]] void raise_error(const driver::DriverError& error);
[[noreturn]] void raise_error(const runtime::RuntimeError& error);

// The value of `result`, or its error raised.
template <typename T, typename E>
T value_or_raise(std::expected<T, E>&& result) {
  if (!result) raise_error(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kiv::python
