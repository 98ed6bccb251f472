#include "byte_buffers.hpp"

#include <memory>
#include <utility>

namespace kiv::python {

namespace py = pybind11;

ByteView::ByteView(const py::object& object, Access access) {
  const int flags = PyBUF_C_CONTIGUOUS | (access == Access::write ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) {
    throw py::error_already_set();
  }
}

ByteView::~ByteView() {
  PyBuffer_Release(&view_);
}

py::array_t<std::uint8_t> to_array(std::vector<std::uint8_t>&& bytes) {
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
  const py::capsule owner(
      owned.get(), [](void* vector) { delete static_cast<std::vector<std::uint8_t>*>(vector); });
  const std::vector<std::uint8_t>& storage = *owned.release();  // the capsule's from here on
  return py::array_t<std::uint8_t>(static_cast<py::ssize_t>(storage.size()), storage.data(), owner);
}

}  // namespace kiv::python
