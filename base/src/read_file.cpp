#include "kiv/base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kiv/base/file_descriptor.hpp"

namespace kiv::base {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 16;

[[nodiscard]] std::unexpected<std::error_code> os_error(int number) {
  return std::unexpected(std::error_code(number, std::system_category()));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return os_error(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return os_error(errno);
  if (S_ISDIR(status.st_mode)) return os_error(EISDIR);
  if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return os_error(EFBIG);
  }

  std::vector<std::uint8_t> bytes;
  if (S_ISREG(status.st_mode)) bytes.reserve(static_cast<std::size_t>(status.st_size));
  while (true) {
    // One byte more than the ceiling tells an input at the ceiling from a longer one.
    const std::uint64_t room = max_bytes + 1 - bytes.size();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, room));
    const std::size_t filled = bytes.size();
    bytes.resize(filled + chunk);
    const ssize_t count = ::read(file.get(), bytes.data() + filled, chunk);
    if (count < 0 && errno == EINTR) {
      bytes.resize(filled);
      continue;
    }
    if (count < 0) return os_error(errno);
    bytes.resize(filled + static_cast<std::size_t>(count));
    if (count == 0) return bytes;
    if (bytes.size() > max_bytes) return os_error(EFBIG);
  }
}

}  // namespace kiv::base
