// Bytes between Python and the libraries without intermediate copies: inputs viewed in place
// through the buffer protocol, outputs handed over as NumPy arrays that own the library's
// vector.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kiv::python {

// The bytes of a C-contiguous object with the buffer protocol (bytes, bytearray, memoryview,
// a NumPy array...), viewed in place and held until the view is destroyed. Create and destroy
// it with the GIL held; use bytes() and writable_bytes() from any thread meanwhile.
class ByteView {
 public:
  enum class Access { read, write };

  // TypeError for an object without the buffer protocol, BufferError for one that is not
  // C-contiguous, or not writable when `access` is write.
  explicit ByteView(const pybind11::object& object, Access access = Access::read);
  ~ByteView();
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }
  // The bytes of a view made for writing.
  std::span<std::uint8_t> writable_bytes() const {
    return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// A one-dimensional uint8 array that takes `bytes` over: its storage becomes the array's, and
// is freed with the array.
pybind11::array_t<std::uint8_t> to_array(std::vector<std::uint8_t>&& bytes);

}  // namespace kiv::python
