// A std::streambuf that reads a Python binary file object, so that a package can be read from
// any object with a read() method (an open file, io.BytesIO, a socket's file...).
#pragma once

#include <optional>
#include <streambuf>

#include <pybind11/pybind11.h>

namespace kiv::python {

class PythonFileBuffer : public std::streambuf {
 public:
  // `file` must have a read(size) method returning bytes. The GIL is held while the buffer is
  // read.
  explicit PythonFileBuffer(pybind11::object file);

  // Raises the exception a read() call raised, if one did: it ended the stream early, and the
  // reader's own error about that is not the cause.
  void raise_read_error();
  // Moves a seekable file back over the bytes read ahead but not consumed, so that it stands
  // right after what the reader took. A file that cannot seek keeps its position.
  void give_back_unread();

 protected:
  int_type underflow() override;

 private:
  pybind11::object file_;
  pybind11::object read_;
  pybind11::bytes chunk_;  // holds the bytes of the get area
  std::optional<pybind11::error_already_set> error_;
};

}  // namespace kiv::python
