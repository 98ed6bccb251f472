#include "kiv/base/read_file.hpp"

#include <cerrno>
#include <new>

#include "kiv/base/bounded_file.hpp"
#include "kiv/base/try.hpp"

namespace kiv::base {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 16;

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_file(KIV_TRY(BoundedFile::open(path, max_bytes)));
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(BoundedFile file) {
  // The bytes are held whole: an input that memory cannot hold fails with ENOMEM.
  try {
    std::vector<std::uint8_t> bytes;
    // A regular file's bytes and the read that finds its end fit without growing.
    bytes.reserve(static_cast<std::size_t>(file.regular_size()) + kChunkBytes);
    while (true) {
      const std::size_t filled = bytes.size();
      bytes.resize(filled + kChunkBytes);
      const std::size_t count = KIV_TRY(file.read({bytes.data() + filled, kChunkBytes}));
      bytes.resize(filled + count);
      if (count == 0) return bytes;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::error_code(ENOMEM, std::system_category()));
  }
}

}  // namespace kiv::base
