// An argument that is a file's content (a configuration image, a bootloader): a path (str or
// os.PathLike), read when the content is needed, or bytes-like data, viewed in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "byte_buffers.hpp"

namespace kiv::python {

// Whether `source` is a path: a str or an os.PathLike. bytes are data, never a path. GIL held.
bool is_path(const pybind11::handle& source);

class FileContent {
 public:
  // TypeError naming `argument` for an object that is neither a path nor C-contiguous data.
  // GIL held, as for destroying it.
  FileContent(const pybind11::object& source, std::string_view argument);
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  // The bytes: the data, or the file read to its end, at most `max_bytes`. A file is read on the
  // calling thread as Python reads files, so that a signal whose handler raises (Ctrl-C) ends an
  // open or a read that waits, a FIFO nobody writes, with the handler's exception. A file that
  // cannot be read raises kiv.Io of `operation`, which names the file, as base::read_file fails.
  // GIL held.
  std::span<const std::uint8_t> bytes(std::uint64_t max_bytes, std::string_view operation);

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<ByteView> data_;
  std::vector<std::uint8_t> read_;  // the file's bytes, once read
};

}  // namespace kiv::python
