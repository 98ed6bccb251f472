// Fuzzes Application::read: any input must give either an Application or an error, the
// stream form and the file form must agree exactly, and a package that reads must yield the
// image of every tile.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "kiv/package/application.hpp"

namespace {

using kiv::package::Application;
using kiv::package::PackageError;

// The same bytes through read_file, from an in-memory file.
[[nodiscard]] std::expected<Application, PackageError> read_as_file(const std::uint8_t* data,
                                                                    std::size_t size) {
  const int fd = ::memfd_create("kiv-fuzz-package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::write(fd, data + done, size - done);
    if (count <= 0) std::abort();
    done += static_cast<std::size_t>(count);
  }
  auto result = Application::read_file(fmt::format("/proc/self/fd/{}", fd));
  ::close(fd);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  const auto from_stream = Application::read(stream);
  const auto from_file = read_as_file(data, size);
  if (from_stream.has_value() != from_file.has_value()) std::abort();
  if (!from_stream) {
    if (from_stream.error().debug() != from_file.error().debug()) std::abort();
    return 0;
  }
  if (!(*from_stream == *from_file)) std::abort();
  if (!from_stream->validate()) std::abort();
  for (const auto& tile : from_stream->tiles) {
    const auto image = from_stream->tile_image(tile.physical_tile);
    if (!image && !tile.segments.empty()) std::abort();
  }
  return 0;
}
