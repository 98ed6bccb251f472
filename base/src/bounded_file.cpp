/*
 * Opens or takes over a descriptor, works out how much a regular file has left, then hands out its
 * bytes while counting them against a ceiling. open ends in adopt, so both share the directory and
 * size checks. Those refuse an oversized regular file before any read; the running count catches
 * pipes, devices and files that grow afterwards.
 */
#include "kiv/base/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv::base {
namespace {

[[nodiscard]] std::unexpected<std::error_code> os_error(int number) {
  return std::unexpected(std::error_code(number, std::system_category()));
}

}  // namespace

std::expected<BoundedFile, std::error_code> BoundedFile::open(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return os_error(errno);
  return adopt(std::move(file), max_bytes);
}

std::expected<BoundedFile, std::error_code> BoundedFile::adopt(FileDescriptor file,
                                                               std::uint64_t max_bytes) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return os_error(errno);
  if (S_ISDIR(status.st_mode)) return os_error(EISDIR);
  std::uint64_t regular_size = 0;
  if (S_ISREG(status.st_mode)) {
    // A position past the end leaves 0 bytes, and a failed lseek (-1) counts as position 0. At
    // position 4 of 10 bytes, 6 are left.
    const off_t at = std::clamp<off_t>(::lseek(file.get(), 0, SEEK_CUR), 0, status.st_size);
    regular_size = static_cast<std::uint64_t>(status.st_size - at);
  }
  if (regular_size > max_bytes) return os_error(EFBIG);
  return BoundedFile(std::move(file), max_bytes, regular_size);
}

std::expected<std::size_t, std::error_code> BoundedFile::read(std::span<std::uint8_t> buffer) {
  // One byte more than the ceiling tells an input at the ceiling from a longer one.
  const std::size_t wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(buffer.size(), max_bytes_ + 1 - read_bytes_));
  ssize_t count = 0;
  // A signal that arrives before any data makes read fail with EINTR, which is no fault of the
  // input, so the call is repeated.
  do {
    count = ::read(file_.get(), buffer.data(), wanted);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return os_error(errno);
  read_bytes_ += static_cast<std::uint64_t>(count);
  // With a ceiling of 3, a 4-byte input can bring the count to 4, which fails here.
  if (read_bytes_ > max_bytes_) return os_error(EFBIG);
  return static_cast<std::size_t>(count);
}

}  // namespace kiv::base
