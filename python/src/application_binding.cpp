// kiv.Application: a package read and validated by the package library, with read-only views
// of its tables. The views refer into the application, which they keep alive.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>
#include <spanstream>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl/filesystem.h>

#include "bindings.hpp"
#include "byte_buffers.hpp"
#include "errors.hpp"
#include "file_content.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/host_call_slices.hpp"
#include "log_bridge.hpp"
#include "python_file_buffer.hpp"
#include "table_reprs.hpp"
#include "typed_object.hpp"

namespace kiv::python {
namespace {

namespace py = pybind11;
using package::Application;

// The elements of `values` as a tuple: numbers by value, records as views into `owner`.
template <typename T>
py::tuple as_tuple(const std::vector<T>& values, const py::object& owner) {
  py::tuple items(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    items[i] = py::cast(values[i], py::return_value_policy::reference_internal, owner);
  }
  return items;
}

// A read-only property giving a vector member of `Record` as a tuple.
template <typename Record, typename T>
auto tuple_of(std::vector<T> Record::*member) {
  return [member](const py::object& self) {
    return as_tuple(self.cast<const Record&>().*member, self);
  };
}

// A repr() of a table view of type T (table_reprs.hpp).
template <typename T>
auto repr_of() {
  return [](const T& value) { return short_repr(value); };
}

// The NumPy dtype of a binding's element type name, None for a name it has no dtype for.
Typed<"numpy.dtype | None"> numpy_dtype(const std::string& name) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {"u8", "uint8"},    {"u16", "uint16"},  {"u32", "uint32"},  {"u64", "uint64"},
      {"i8", "int8"},     {"i16", "int16"},   {"i32", "int32"},   {"i64", "int64"},
      {"f16", "float16"}, {"f32", "float32"}, {"f64", "float64"}, {"bool", "bool"},
  };
  for (const auto& [package_name, numpy_name] : kTypes) {
    if (name == package_name) return {py::dtype(numpy_name)};
  }
  return {py::none()};
}

std::shared_ptr<Application> read_application(const PackageSource& package_source) {
  const py::object& source = package_source.object;
  route_log_events();
  if (is_path(source)) {
    const auto path = source.cast<std::filesystem::path>();
    std::expected<Application, package::PackageError> application = [&] {
      const py::gil_scoped_release released;
      return Application::read_file(path);
    }();
    return std::make_shared<Application>(
        value_or_raise(std::move(application), std::optional(path.string())));
  }
  if (PyObject_CheckBuffer(source.ptr())) {
    const ByteView data(source);
    const std::span<const std::uint8_t> bytes = data.bytes();
    std::expected<Application, package::PackageError> application = [&] {
      const py::gil_scoped_release released;
      std::ispanstream stream(std::span(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return Application::read(stream);
    }();
    return std::make_shared<Application>(value_or_raise(std::move(application)));
  }
  if (!py::hasattr(source, "read")) {
    throw py::type_error("Application.read expects a path, bytes-like data or a binary file, not " +
                         std::string(py::str(py::type::handle_of(source).attr("__name__"))));
  }
  PythonFileBuffer buffer(source);
  std::istream stream(&buffer);
  auto application = Application::read(stream);
  buffer.raise_read_error();
  buffer.give_back_unread();
  return std::make_shared<Application>(value_or_raise(std::move(application)));
}

}  // namespace

void add_application_classes(py::module_& module) {
  py::class_<package::Segment>(module, "Segment", "A program segment of a tile.")
      .def_readonly("address", &package::Segment::address)
      .def_readonly("memory_size", &package::Segment::memory_size)
      .def_property_readonly("data",
                             [](const package::Segment& segment) {
                               return py::bytes(reinterpret_cast<const char*>(segment.data.data()),
                                                segment.data.size());
                             })
      .def_readonly("flags", &package::Segment::flags)
      .def("__repr__", repr_of<package::Segment>());

  py::class_<package::TileImage>(module, "TileImage", "What the package loads onto one tile.")
      .def_readonly("physical_tile", &package::TileImage::physical_tile)
      .def_readonly("entry_point", &package::TileImage::entry_point)
      .def_readonly("command_address", &package::TileImage::command_address)
      .def_readonly("diagnostic_address", &package::TileImage::diagnostic_address)
      .def_property_readonly("segments", tuple_of(&package::TileImage::segments))
      .def("__repr__", repr_of<package::TileImage>());

  py::class_<package::RegionSlice>(module, "RegionSlice", "Where part of a binding lies.")
      .def_readonly("tile", &package::RegionSlice::tile)
      .def_readonly("tile_address", &package::RegionSlice::tile_address)
      .def_readonly("file_offset", &package::RegionSlice::file_offset)
      .def_readonly("size", &package::RegionSlice::size)
      .def("__repr__", repr_of<package::RegionSlice>());

  py::class_<package::Binding>(module, "Binding", "A named tensor: an input, output or weight.")
      .def_readonly("name", &package::Binding::name)
      .def_property_readonly(
          "dtype", [](const package::Binding& binding) { return numpy_dtype(binding.dtype); },
          "The element type as a NumPy dtype (\"u8\" is uint8, \"f32\" float32...), None "
          "for a name NumPy has none for.")
      .def_readonly("dtype_name", &package::Binding::dtype,
                    "The element type as the package names it.")
      .def_property_readonly("shape", tuple_of(&package::Binding::shape))
      .def_property_readonly("slices", tuple_of(&package::Binding::slices))
      .def("__repr__", repr_of<package::Binding>());

  py::class_<package::HostPage>(module, "HostPage", "A host page of the host exchange.")
      .def_readonly("index", &package::HostPage::index)
      .def_readonly("size", &package::HostPage::size)
      .def("__repr__", repr_of<package::HostPage>());

  py::class_<package::HostSlice>(module, "HostSlice", "Where part of a call's data lies in a page.")
      .def_readonly("page", &package::HostSlice::page)
      .def_readonly("page_offset", &package::HostSlice::page_offset)
      .def_readonly("file_offset", &package::HostSlice::file_offset)
      .def_readonly("size", &package::HostSlice::size)
      .def("__repr__", repr_of<package::HostSlice>());

  py::class_<package::HostCall>(module, "HostCall", "A host call the device program answers.")
      .def_readonly("name", &package::HostCall::name)
      .def_readonly("command", &package::HostCall::command)
      .def_readonly("phases", &package::HostCall::phases)
      .def_property_readonly("inputs", tuple_of(&package::HostCall::inputs))
      .def_property_readonly("outputs", tuple_of(&package::HostCall::outputs))
      .def_readonly("invocations", &package::HostCall::invocations)
      .def_property_readonly("input_batch_ends", tuple_of(&package::HostCall::input_batch_ends))
      .def_property_readonly("output_batch_ends", tuple_of(&package::HostCall::output_batch_ends))
      .def_property_readonly(
          "input_size",
          [](const package::HostCall& call) {
            return package::host_input_length(call).value_or(0);
          },
          "Bytes of input the call takes.")
      .def_property_readonly(
          "output_size",
          [](const package::HostCall& call) {
            return package::host_output_length(call).value_or(0);
          },
          "Bytes of output the call gives.")
      .def_property_readonly("streams", &package::host_call_reuses_storage,
                             "Whether the call streams: two of its slices share page storage, "
                             "so its data moves in batches between its phases.")
      .def("__repr__", repr_of<package::HostCall>());

  py::class_<package::HostExchange>(module, "HostExchange",
                                    "The host-exchange tables: pages and host calls.")
      .def_readonly("startup_mark", &package::HostExchange::startup_mark)
      .def_readonly("command_page", &package::HostExchange::command_page)
      .def_readonly("command_offset", &package::HostExchange::command_offset)
      .def_property_readonly("pages", tuple_of(&package::HostExchange::pages))
      .def_property_readonly("attach_order", tuple_of(&package::HostExchange::attach_order))
      .def_property_readonly("calls", tuple_of(&package::HostExchange::calls))
      .def("__repr__", repr_of<package::HostExchange>());

  py::class_<package::EntryPoint>(module, "EntryPoint", "A named entry point of the program.")
      .def_readonly("name", &package::EntryPoint::name)
      .def_readonly("command", &package::EntryPoint::command)
      .def_readonly("external_syncs", &package::EntryPoint::external_syncs)
      .def("__repr__", repr_of<package::EntryPoint>());

  py::class_<package::DeviceConfigWrite>(module, "DeviceConfigWrite",
                                         "A register write made after the load.")
      .def_readonly("offset", &package::DeviceConfigWrite::offset)
      .def_readonly("value", &package::DeviceConfigWrite::value)
      .def("__repr__", repr_of<package::DeviceConfigWrite>());

  py::class_<Application, std::shared_ptr<Application>>(
      module, "Application", "An application package, read and validated.")
      .def_static(
          "read", &read_application, py::arg("path_or_file"),
          "Reads and validates the package at a path (str or os.PathLike), in bytes-like data, "
          "or from a binary file object, which is read up to the end of the package message.")
      .def(
          "validate",
          [](const Application& application) {
            route_log_events();
            value_or_raise(application.validate());
          },
          "Checks every package rule again; raises the first rule that fails.")
      .def(
          "tile_image",
          [](const Application& application, std::uint32_t physical_tile) {
            route_log_events();
            const std::vector<std::uint8_t> image =
                value_or_raise(application.tile_image(physical_tile));
            return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
          },
          py::arg("physical_tile"), "The contiguous memory image of one tile, as bytes.")
      .def_readonly("compiler_version", &Application::compiler_version)
      .def_property_readonly("tiles", tuple_of(&Application::tiles))
      .def_property_readonly("inputs", tuple_of(&Application::inputs))
      .def_property_readonly("outputs", tuple_of(&Application::outputs))
      .def_property_readonly("weights", tuple_of(&Application::weights))
      .def_readonly("host_exchange", &Application::host_exchange)
      .def_property_readonly("entry_points", tuple_of(&Application::entry_points))
      .def_property_readonly("device_config_writes", tuple_of(&Application::device_config_writes))
      .def("__repr__", repr_of<Application>());
}

}  // namespace kiv::python
