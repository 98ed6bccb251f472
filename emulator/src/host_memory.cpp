/*
 * Copies bytes to and from addresses of this same process through the kernel, so that an unmapped
 * address yields false instead of a segmentation fault.
 */
#include "host_memory.hpp"

#include <sys/uio.h>
#include <unistd.h>

namespace kiv::emulator {

namespace {

// Transfers in a loop: the kernel may move fewer bytes than asked in one call.
template <typename Transfer>
bool transfer_all(std::uint64_t address, std::uint8_t* local_bytes, std::size_t size,
                  Transfer transfer) {
  std::size_t done = 0;
  // A size of zero succeeds without the address being checked.
  while (done < size) {
    iovec local{local_bytes + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    const ssize_t moved = transfer(getpid(), &local, 1, &remote, 1, 0);
    // Zero counts as failure too, or the loop might never end; bytes already moved stay moved.
    if (moved <= 0) return false;
    done += static_cast<std::size_t>(moved);
  }
  return true;
}

}  // namespace

bool read_host_memory(std::uint64_t address, std::span<std::uint8_t> destination) {
  return transfer_all(address, destination.data(), destination.size(), process_vm_readv);
}

bool write_host_memory(std::uint64_t address, std::span<const std::uint8_t> source) {
  // iovec has no const form; process_vm_writev only reads the local side.
  return transfer_all(address, const_cast<std::uint8_t*>(source.data()), source.size(),
                      process_vm_writev);
}

}  // namespace kiv::emulator
