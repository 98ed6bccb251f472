#include "errors.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace kiv::python {
namespace {

namespace py = pybind11;

struct ErrorKind {
  const char* name;
  const char* doc;
};

// The subclasses of kiv.Error, one per kind of library error.
constexpr ErrorKind kKinds[] = {
    {"Invalid", "Data or arguments the library refuses: an invalid package, register, call..."},
    {"Io", "An operating-system call failed: opening the device, a kernel-driver request..."},
    {"Timeout", "The device did not answer before the deadline."},
    {"Cancelled", "A wait or a load was stopped before the device answered."},
    {"Elf", "The bootloader ELF file could not be read."},
    {"Capnp", "The package file is not a readable Cap'n Proto message."},
    {"Utf8", "A text of the package is not valid UTF-8."},
    {"SchemaEnum", "A value of the package names no member of its schema enum."},
};

std::string_view kind_of(const package::PackageError& error) {
  using E = package::PackageError;
  return std::visit(
      [](const auto& variant) -> std::string_view {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, E::Capnp>) return "Capnp";
        if constexpr (std::is_same_v<V, E::Io>) return "Io";
        if constexpr (std::is_same_v<V, E::Utf8>) return "Utf8";
        if constexpr (std::is_same_v<V, E::SchemaEnum>) return "SchemaEnum";
        if constexpr (std::is_same_v<V, E::Invalid>) return "Invalid";
      },
      error.value());
}

std::string_view kind_of(const driver::DriverError& error) {
  using E = driver::DriverError;
  return std::visit(
      [](const auto& variant) -> std::string_view {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, E::Io>) return "Io";
        if constexpr (std::is_same_v<V, E::Invalid>) return "Invalid";
        if constexpr (std::is_same_v<V, E::Timeout>) return "Timeout";
        if constexpr (std::is_same_v<V, E::Package>) return kind_of(variant.source);
        if constexpr (std::is_same_v<V, E::Elf>) return "Elf";
        if constexpr (std::is_same_v<V, E::Cancelled>) return "Cancelled";
      },
      error.value());
}

[[noreturn]] void raise_kind(std::string_view kind, const std::string& display,
                             const std::string& debug) {
  const py::object type = py::module_::import("kiv").attr(py::str(kind.data(), kind.size()));
  const py::object exception = type(display);
  exception.attr("debug") = debug;
  PyErr_SetObject(type.ptr(), exception.ptr());
  throw py::error_already_set();
}

}  // namespace

void add_error_classes(py::module_& module) {
  const auto base = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "kiv.Error",
      "Base of every error of the KIV libraries. str() is the error's display text; repr() "
      "and the `debug` attribute give its debug form.",
      PyExc_Exception, nullptr));
  if (!base) throw py::error_already_set();
  base.attr("debug") = py::none();
  base.attr("__repr__") = py::cpp_function(
      [](const py::object& self) -> py::object {
        if (py::object debug = self.attr("debug"); !debug.is_none()) return debug;
        // An exception made in Python, without an error value behind it.
        return py::reinterpret_borrow<py::object>(PyExc_BaseException).attr("__repr__")(self);
      },
      py::is_method(base));
  module.attr("Error") = base;
  for (const ErrorKind& kind : kKinds) {
    const std::string name = std::string("kiv.") + kind.name;
    const auto type = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc(name.c_str(), kind.doc, base.ptr(), nullptr));
    if (!type) throw py::error_already_set();
    module.attr(kind.name) = type;
  }
}

void raise_error(const package::PackageError& error) {
  raise_kind(kind_of(error), error.display(), error.debug());
}

void raise_error(const driver::DriverError& error) {
  raise_kind(kind_of(error), error.display(), error.debug());
}

void raise_error(const runtime::RuntimeError& error) {
  raise_kind(kind_of(error.driver_error()), error.display(), error.debug());
}

}  // namespace kiv::python
