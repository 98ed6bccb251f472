#include "file_content.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

#include "errors.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/runtime/runtime_error.hpp"

namespace kiv::python {
namespace {

namespace py = pybind11;

// Bytes asked of one read.
constexpr std::uint64_t kChunkBytes = std::uint64_t{1} << 16;

std::unexpected<std::error_code> os_error(int number) {
  return std::unexpected(std::error_code(number, std::system_category()));
}

// Closes a Python file object when it goes, whatever ends the read.
class Closing {
 public:
  explicit Closing(py::object file) : file_(std::move(file)) {}
  ~Closing() {
    try {
      file_.attr("close")();
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("kiv file argument");
    }
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

 private:
  py::object file_;
};

// The file at `path`, read to its end through Python's own file object, whose open and reads
// run the signal handlers when a signal interrupts them. Fails with the operating system's error,
// EISDIR for a directory, and EFBIG as soon as the file turns out to hold more than `max_bytes`
// (a regular file by its size, before anything is read). A handler's exception is raised. GIL
// held.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
  try {
    const py::object file = py::module_::import("io").attr("FileIO")(py::bytes(path.native()));
    const Closing closing(file);
    struct stat status {};
    if (::fstat(file.attr("fileno")().cast<int>(), &status) != 0) return os_error(errno);
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > max_bytes) {
      return os_error(EFBIG);
    }
    const py::object read = file.attr("read");
    std::vector<std::uint8_t> bytes;
    while (true) {
      // One byte more than the ceiling tells a file at the ceiling from a longer one.
      const std::uint64_t wanted = std::min(kChunkBytes, max_bytes + 1 - bytes.size());
      const auto chunk = read(wanted).cast<py::bytes>();
      const auto piece = static_cast<std::string_view>(chunk);
      if (piece.empty()) return bytes;
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      if (bytes.size() > max_bytes) return os_error(EFBIG);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    const py::object number = error.value().attr("errno");
    return os_error(number.is_none() ? EIO : number.cast<int>());
  }
}

}  // namespace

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

std::span<const std::uint8_t> FileContent::bytes(std::uint64_t max_bytes,
                                                 std::string_view operation) {
  if (data_) return data_->bytes();
  auto read = read_file(*path_, max_bytes);
  if (!read) {
    const std::array files{IoFile{.operation = operation, .path = path_->string()}};
    // As the runtime's own reads of a path fail.
    raise_error(runtime::RuntimeError(driver::DriverError::io(operation, read.error())), files);
  }
  read_ = std::move(*read);
  return read_;
}

}  // namespace kiv::python
