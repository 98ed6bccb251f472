#include "errors.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "typed_object.hpp"

namespace kiv::python {
namespace {

namespace py = pybind11;

struct ErrorClass {
  const char* name;
  const char* base;    // a class of this table, made before it
  PyObject* built_in;  // a built-in exception it also is, or none
  const char* doc;
};

// The subclasses of kiv.Error: one per kind of library error, and for some kinds those that
// are also the built-in exception a Python user catches for the same failure.
const ErrorClass kClasses[] = {
    {"Invalid", "Error", nullptr,
     "Data or arguments the library refuses: an invalid package, register, call..."},
    {"UnknownCall", "Invalid", PyExc_KeyError,
     "The session's application has no host call of that name; also a KeyError."},
    {"WrongLength", "Invalid", PyExc_ValueError,
     "An input or output buffer whose length is not the call's; also a ValueError."},
    {"Io", "Error", PyExc_OSError,
     "An operating-system call failed: opening the device, reading a file, a kernel-driver "
     "request... Also an OSError with errno, strerror and, where known, filename."},
    {"FileNotFound", "Io", PyExc_FileNotFoundError,
     "A file or device node that does not exist; also a FileNotFoundError."},
    {"PermissionDenied", "Io", PyExc_PermissionError,
     "A file or device node the process may not open; also a PermissionError."},
    {"IsADirectory", "Io", PyExc_IsADirectoryError,
     "A directory where a file was expected; also an IsADirectoryError."},
    {"Timeout", "Error", nullptr, "The device did not answer before the deadline."},
    {"Cancelled", "Error", nullptr, "A wait or a load was stopped before the device answered."},
    {"Elf", "Error", nullptr, "The bootloader ELF file could not be read."},
    {"Capnp", "Error", nullptr, "The package file is not a readable Cap'n Proto message."},
    {"Utf8", "Error", nullptr, "A text of the package is not valid UTF-8."},
    {"SchemaEnum", "Error", nullptr, "A value of the package names no member of its schema enum."},
    {"Unavailable", "Error", nullptr,
     "A device pool has no device for the work: none is left in it, no application is loaded, "
     "or it is closed."},
};

// The class of an Io error with the errno `os_error`.
std::string_view io_class(int os_error) {
  switch (os_error) {
    case ENOENT:
      return "FileNotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EISDIR:
      return "IsADirectory";
    default:
      return "Io";
  }
}

// The class of a driver's Invalid error with `reason`.
std::string_view invalid_class(std::optional<driver::InvalidReason> reason) {
  if (!reason) return "Invalid";
  switch (*reason) {
    case driver::InvalidReason::unknown_call:
      return "UnknownCall";
    case driver::InvalidReason::input_length:
    case driver::InvalidReason::output_length:
      return "WrongLength";
    case driver::InvalidReason::not_started:
    case driver::InvalidReason::shared_buffers:
      return "Invalid";
  }
  return "Invalid";
}

std::string_view kind_of(const package::PackageError& error) {
  using E = package::PackageError;
  return std::visit(
      [](const auto& variant) -> std::string_view {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, E::Capnp>) return "Capnp";
        if constexpr (std::is_same_v<V, E::Io>) return io_class(variant.source.value());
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
        if constexpr (std::is_same_v<V, E::Io>) return io_class(variant.source.value());
        if constexpr (std::is_same_v<V, E::Invalid>) return invalid_class(variant.reason);
        if constexpr (std::is_same_v<V, E::Timeout>) return "Timeout";
        if constexpr (std::is_same_v<V, E::Package>) return kind_of(variant.source);
        if constexpr (std::is_same_v<V, E::Elf>) return "Elf";
        if constexpr (std::is_same_v<V, E::Cancelled>) return "Cancelled";
        if constexpr (std::is_same_v<V, E::Busy>) return io_class(EBUSY);
      },
      error.value());
}

// The file named for the Io error of `error`, if any.
const IoFile* file_of(const driver::DriverError& error, std::span<const IoFile> files) {
  const auto* io = std::get_if<driver::DriverError::Io>(&error.value());
  if (io == nullptr) return nullptr;
  for (const IoFile& file : files) {
    if (file.operation == io->operation) return &file;
  }
  return nullptr;
}

// What an exception carries besides its class: the error's texts, str() where it differs from
// the display text and, for an Io error, its errno and the file it is about.
struct Raised {
  std::string_view kind;
  std::string display;
  py::object debug;
  std::optional<std::string> text = std::nullopt;
  int os_error = 0;
  const IoFile* file = nullptr;
};

[[noreturn]] void raise_kind(const Raised& raised) {
  const py::object type =
      py::module_::import("kiv").attr(py::str(raised.kind.data(), raised.kind.size()));
  const py::object exception = type(raised.text.value_or(raised.display));
  exception.attr("message") = raised.display;
  exception.attr("debug") = raised.debug;
  if (raised.os_error != 0) {
    exception.attr("errno") = raised.os_error;
    exception.attr("strerror") = std::generic_category().message(raised.os_error);
  }
  if (raised.os_error != 0 && raised.file != nullptr) {
    // str() is OSError's, which names the file; the library's text, which names the step,
    // stays in the traceback as a note.
    exception.attr("filename") = raised.file->path;
    std::string note = raised.display;
    if (!raised.file->named_by.empty()) {
      note += " (the file " + std::string(raised.file->named_by) + " names)";
    }
    exception.attr("add_note")(note);
  }
  PyErr_SetObject(type.ptr(), exception.ptr());
  throw py::error_already_set();
}

int os_error_of(const package::PackageError& error) {
  const auto* io = std::get_if<package::PackageError::Io>(&error.value());
  return io == nullptr ? 0 : io->source.value();
}

}  // namespace

void add_error_classes(py::module_& module) {
  const auto base = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "kiv.Error",
      "Base of every error of the KIV libraries. The `message` attribute is the error's display "
      "text, also str() but for an OSError that names its file and a caller's mistake in a "
      "call; repr() and the `debug` attribute give its debug form.",
      PyExc_Exception, nullptr));
  if (!base) throw py::error_already_set();
  base.attr("message") = py::none();
  base.attr("debug") = py::none();
  base.attr("__repr__") = py::cpp_function(
      [](const Typed<"kiv.Error">& self) -> py::str {
        if (py::object debug = self.object.attr("debug"); !debug.is_none()) return debug;
        // An exception made in Python, without an error value behind it.
        return py::reinterpret_borrow<py::object>(PyExc_BaseException)
            .attr("__repr__")(self.object);
      },
      py::is_method(base));
  // The display text, whatever the built-in class a subclass is too (KeyError would quote it,
  // OSError would put its errno first).
  base.attr("__str__") = py::reinterpret_borrow<py::object>(PyExc_BaseException).attr("__str__");
  module.attr("Error") = base;
  for (const ErrorClass& kind : kClasses) {
    const std::string name = std::string("kiv.") + kind.name;
    const py::object parent = module.attr(kind.base);
    const py::object bases = kind.built_in == nullptr
                                 ? py::object(py::make_tuple(parent))
                                 : py::object(py::make_tuple(parent, py::handle(kind.built_in)));
    const auto type = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc(name.c_str(), kind.doc, bases.ptr(), nullptr));
    if (!type) throw py::error_already_set();
    module.attr(kind.name) = type;
  }
  // An Io error that names its file reads as OSError's own: "[Errno 2] No such file or
  // directory: 'path'".
  const py::object io = module.attr("Io");
  io.attr("__str__") = py::cpp_function(
      [](const Typed<"kiv.Io">& self) -> py::str {
        const py::handle type =
            self.object.attr("filename").is_none() ? PyExc_BaseException : PyExc_OSError;
        return py::reinterpret_borrow<py::object>(type).attr("__str__")(self.object);
      },
      py::is_method(io));
}

void raise_error(const package::PackageError& error, const std::optional<std::string>& filename) {
  const std::optional<IoFile> file =
      filename ? std::optional(IoFile{.operation = {}, .path = *filename}) : std::nullopt;
  raise_kind({.kind = kind_of(error),
              .display = error.display(),
              .debug = py::str(error.debug()),
              .os_error = os_error_of(error),
              .file = file ? &*file : nullptr});
}

void raise_error(const driver::DriverError& error, std::span<const IoFile> files) {
  raise_kind({.kind = kind_of(error),
              .display = error.display(),
              .debug = py::str(error.debug()),
              .os_error = error.os_error(),
              .file = file_of(error, files)});
}

void raise_error(const runtime::RuntimeError& error, std::span<const IoFile> files) {
  raise_kind({.kind = kind_of(error.driver_error()),
              .display = error.display(),
              .debug = py::str(error.debug()),
              .os_error = error.os_error(),
              .file = file_of(error.driver_error(), files)});
}

void raise_error(const pool::PoolError& error) {
  if (const auto* failed = std::get_if<pool::PoolError::Device>(&error.value())) {
    raise_kind({.kind = kind_of(failed->source.driver_error()),
                .display = error.display(),
                .debug = py::str(error.debug()),
                .os_error = failed->source.os_error()});
  }
  raise_kind({.kind = error.is<pool::PoolError::Invalid>() ? "Invalid" : "Unavailable",
              .display = error.display(),
              .debug = py::str(error.debug())});
}

void raise_mistake(const driver::DriverError& error, std::string text) {
  raise_kind({.kind = kind_of(error),
              .display = error.display(),
              .debug = py::str(error.debug()),
              .text = std::move(text)});
}

void raise_invalid(const std::string& text) {
  raise_kind({.kind = "Invalid", .display = text, .debug = py::none()});
}

}  // namespace kiv::python
