// An argument that is a file's content (a configuration image, a bootloader): a path (str or
// os.PathLike), read when the content is needed, or bytes-like data, viewed in place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "byte_buffers.hpp"
#include "kiv/driver/driver_error.hpp"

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

  // The path's text, for the filename of an error about the file; empty for data.
  std::string path_text() const { return path_ ? path_->string() : std::string(); }

  // The bytes: the data, or the file read up to its end, at most `max_bytes`; a file that
  // cannot be read fails with Io `operation`. Any thread; not while another thread calls it.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, driver::DriverError> bytes(
      std::uint64_t max_bytes, std::string_view operation);

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<ByteView> data_;
  std::vector<std::uint8_t> read_;  // the file's bytes, once read
};

}  // namespace kiv::python
