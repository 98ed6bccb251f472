// A Python object argument or result that help() and the signatures pybind11 writes show with
// its Python type, "str | os.PathLike[str]", instead of "object".
#pragma once

#include <algorithm>
#include <cstddef>

#include <pybind11/pybind11.h>

namespace kiv::python {

// The Python type's text, as a template argument: a string literal, or text composed at compile
// time (N counts the closing NUL).
template <std::size_t N>
struct TypeName {
  constexpr TypeName() = default;
  constexpr TypeName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit
  char text[N] = {};
};

template <TypeName Name>
struct Typed {
  pybind11::object object;
};

// The Python types of the module's arguments and results.
using PathArgument = Typed<"str | bytes | os.PathLike[str] | os.PathLike[bytes]">;
using DevicePathArgument = Typed<"str | bytes | os.PathLike[str] | os.PathLike[bytes] | None">;
using DataArgument = Typed<"bytes | bytearray | memoryview | numpy.ndarray">;
using FileArgument =
    Typed<"str | os.PathLike[str] | bytes | bytearray | memoryview | numpy.ndarray">;
using PackageSource = Typed<
    "str | os.PathLike[str] | bytes | bytearray | memoryview | numpy.ndarray | typing.BinaryIO">;
using OutArgument = Typed<"bytearray | memoryview | numpy.ndarray | None">;
using ProgressArgument = Typed<"Callable[[int, int], object] | None">;
using CallOutput = Typed<"numpy.ndarray[numpy.uint8] | bytearray | memoryview">;

}  // namespace kiv::python

namespace pybind11::detail {

template <kiv::python::TypeName Name>
struct type_caster<kiv::python::Typed<Name>> {
  PYBIND11_TYPE_CASTER(kiv::python::Typed<Name>, const_name(Name.text));

  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const kiv::python::Typed<Name>& typed, return_value_policy, handle) {
    return typed.object.inc_ref();
  }
};

}  // namespace pybind11::detail
