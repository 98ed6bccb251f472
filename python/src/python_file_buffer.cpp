#include "python_file_buffer.hpp"

#include <utility>

namespace kiv::python {
namespace {

namespace py = pybind11;

// Bytes asked of read() at a time.
constexpr py::ssize_t kChunkBytes = 64 * 1024;

}  // namespace

PythonFileBuffer::PythonFileBuffer(py::object file)
    : file_(std::move(file)), read_(file_.attr("read")) {}

void PythonFileBuffer::raise_read_error() {
  if (error_) throw std::move(*error_);
}

void PythonFileBuffer::give_back_unread() {
  const auto unread = static_cast<py::ssize_t>(egptr() - gptr());
  if (unread == 0 || !py::hasattr(file_, "seekable") || !file_.attr("seekable")().cast<bool>()) {
    return;
  }
  constexpr int kFromCurrent = 1;  // io.SEEK_CUR
  file_.attr("seek")(-unread, kFromCurrent);
  setg(eback(), egptr(), egptr());
}

PythonFileBuffer::int_type PythonFileBuffer::underflow() {
  if (error_) return traits_type::eof();
  try {
    py::object data = read_(kChunkBytes);
    if (!py::isinstance<py::bytes>(data)) {
      throw py::type_error("the package file must be opened in binary mode: read() gave " +
                           std::string(py::str(py::type::handle_of(data).attr("__name__"))));
    }
    chunk_ = py::reinterpret_steal<py::bytes>(data.release());
  } catch (py::error_already_set& error) {
    error_.emplace(std::move(error));
    return traits_type::eof();
  } catch (py::builtin_exception& error) {
    error.set_error();
    error_.emplace();
    return traits_type::eof();
  }
  char* data = nullptr;
  py::ssize_t size = 0;
  PyBytes_AsStringAndSize(chunk_.ptr(), &data, &size);
  if (size == 0) return traits_type::eof();
  setg(data, data, data + size);
  return traits_type::to_int_type(*data);
}

}  // namespace kiv::python
