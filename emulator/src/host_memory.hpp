// Access to host memory the way a device does DMA: process_vm_readv/process_vm_writev on the
// emulator's own process, outside the C++ memory model.
#pragma once

#include <cstdint>
#include <span>

namespace kiv::emulator {

// Copies host memory at `address` into `destination`; false when any byte is not readable.
bool read_host_memory(std::uint64_t address, std::span<std::uint8_t> destination);
// Copies `source` into host memory at `address`; false when any byte is not writable.
bool write_host_memory(std::uint64_t address, std::span<const std::uint8_t> source);

}  // namespace kiv::emulator
