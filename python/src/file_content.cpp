#include "file_content.hpp"

#include <string>

#include "kiv/base/read_file.hpp"

namespace kiv::python {

namespace py = pybind11;

bool is_path(const py::handle& source) {
  return py::isinstance<py::str>(source) ||
         py::isinstance(source, py::module_::import("os").attr("PathLike"));
}

FileContent::FileContent(const py::object& source, std::string_view argument) {
  if (is_path(source)) {
    path_.emplace(py::module_::import("os").attr("fsdecode")(source).cast<std::string>());
    return;
  }
  if (!PyObject_CheckBuffer(source.ptr())) {
    throw py::type_error(std::string(argument) + " must be a path or bytes-like data, not " +
                         std::string(py::str(py::type::handle_of(source).attr("__name__"))));
  }
  data_.emplace(source);
}

std::expected<std::span<const std::uint8_t>, driver::DriverError> FileContent::bytes(
    std::uint64_t max_bytes, std::string_view operation) {
  if (data_) return data_->bytes();
  auto read = base::read_file(*path_, max_bytes);
  if (!read) return std::unexpected(driver::DriverError::io(operation, read.error()));
  read_ = std::move(*read);
  return read_;
}

}  // namespace kiv::python
