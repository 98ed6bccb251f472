// Writes ELF files with chosen program headers, for bootloader fixtures: either class, either
// byte order, written by hand so tests depend on no ELF library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kiv::testing {

enum class ElfClass { elf32, elf64 };
enum class ByteOrder { little, big };

inline constexpr std::uint32_t kLoadableSegment = 1;  // PT_LOAD

struct ProgramHeader {
  std::uint32_t type = kLoadableSegment;
  std::uint64_t address = 0;  // p_vaddr (and p_paddr)
  std::uint64_t memory_size = 0;
  std::vector<std::uint8_t> bytes;  // the segment's file bytes (p_filesz of them)
};

// An executable ELF file: the file header, the program headers in the order given, then each
// segment's file bytes. It has no section headers.
std::vector<std::uint8_t> write_elf(ElfClass elf_class, ByteOrder byte_order,
                                    std::span<const ProgramHeader> headers);

// A 64-bit little-endian bootloader ELF: one loadable segment at 0x4C000 holding `bytes`,
// with a memory size equal to their length.
std::vector<std::uint8_t> bootloader_elf(std::span<const std::uint8_t> bytes);

}  // namespace kiv::testing
