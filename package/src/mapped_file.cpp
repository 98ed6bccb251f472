/*
 * Opens a path, finds out what kind of file it is and maps a regular one read-only, reporting
 * system failures as error codes. Non-regular files and empty ones both give an empty mapping, so
 * the caller has to look at `regular` to tell them apart.
 */
#include "mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "kiv/base/file_descriptor.hpp"

namespace kiv::package {
namespace {

// Call it straight after the failed system call, before anything else can change errno.
[[nodiscard]] std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

std::expected<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& path,
                                                            std::size_t max_bytes, bool& regular) {
  // The descriptor is closed on return; the mapping outlives it.
  const base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return last_error();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return last_error();
  // Opening a directory for reading succeeds, so it has to be turned away here.
  if (S_ISDIR(status.st_mode))
    return std::unexpected(std::error_code(EISDIR, std::system_category()));
  regular = S_ISREG(status.st_mode);
  // mmap rejects a length of zero, so an empty file gets an empty mapping without the call.
  if (!regular || status.st_size == 0) return MappedFile(base::MemoryMapping());
  const std::size_t size = std::min(static_cast<std::size_t>(status.st_size), max_bytes);
  void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0);
  if (memory == MAP_FAILED) return last_error();
  return MappedFile(base::MemoryMapping(memory, size));
}

}  // namespace kiv::package
