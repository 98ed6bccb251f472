#include "host_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kiv::driver {

std::expected<HostBuffer, DriverError> HostBuffer::create(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return std::unexpected(io_error("allocate pinned host buffer"));
  base::MemoryMapping mapping(data, size);
  // Huge pages where the system offers them: the 42 MB transport then takes a few dozen page
  // faults instead of ten thousand. Advice only, so its result does not matter.
  (void)::madvise(data, size, MADV_HUGEPAGE);
  // Pre-fault every page for writing now (MAP_POPULATE would fault before the advice above
  // applies), so that a shortage of memory is an error here rather than a fault later. Kernels
  // older than 5.14 do not know the advice; the zero-fill below then faults the pages in.
  if (::madvise(data, size, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
    return std::unexpected(io_error("allocate pinned host buffer"));
  }
  std::memset(data, 0, size);
  return HostBuffer(std::move(mapping));
}

}  // namespace kiv::driver
