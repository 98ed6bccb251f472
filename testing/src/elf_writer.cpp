/*
 * Lays out a small ELF executable in one forward pass, with no seeking back to patch fields. The
 * caller's class sets the width of address-sized fields and the byte order applies to every
 * multi-byte number, both through one output buffer. Because the header sizes are fixed per class,
 * each segment's file offset is known before its bytes are appended.
 */
#include "kiv/testing/elf_writer.hpp"

#include <cstddef>

namespace kiv::testing {
namespace {

class Output {
 public:
  explicit Output(ByteOrder order) : order_(order) {}

  void put(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      // Picks which byte of the value goes out next. For 0x01020304 at width 4, little-endian
      // shifts by bytes 0, 1, 2, 3 and gives 04 03 02 01; big-endian shifts by 3, 2, 1, 0 and
      // gives 01 02 03 04.
      const std::size_t shift = order_ == ByteOrder::little ? i : width - 1 - i;
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * shift)));
    }
  }
  // An address-sized field: 4 bytes in a 32-bit file, 8 in a 64-bit one.
  void put_word(std::uint64_t value, ElfClass elf_class) {
    put(value, elf_class == ElfClass::elf32 ? 4 : 8);
  }
  void append(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // Moves the buffer out, so this must be the last call on the object.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  ByteOrder order_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> write_elf(ElfClass elf_class, ByteOrder byte_order,
                                    std::span<const ProgramHeader> headers) {
  const bool wide = elf_class == ElfClass::elf64;
  const std::uint64_t file_header_bytes = wide ? 64 : 52;
  const std::uint64_t program_header_bytes = wide ? 56 : 32;

  Output out(byte_order);
  const std::uint8_t class_byte = wide ? 2 : 1;                             // ELFCLASS64/32
  const std::uint8_t order_byte = byte_order == ByteOrder::little ? 1 : 2;  // ELFDATA2LSB/MSB
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', class_byte, order_byte, 1};
  out.append(ident);
  out.put(2, 2);                                                           // e_type: executable
  out.put(0, 2);                                                           // e_machine: none
  out.put(1, 4);                                                           // e_version
  // The entry point is the first header's address, whatever that header's type; with no headers
  // both it and the table offset are 0.
  out.put_word(headers.empty() ? 0 : headers.front().address, elf_class);  // e_entry
  out.put_word(headers.empty() ? 0 : file_header_bytes, elf_class);        // e_phoff
  out.put_word(0, elf_class);                                              // e_shoff
  out.put(0, 4);                                                           // e_flags
  out.put(file_header_bytes, 2);
  out.put(program_header_bytes, 2);
  out.put(headers.size(), 2);
  out.put(wide ? 64 : 40, 2);  // e_shentsize
  out.put(0, 2);               // e_shnum
  out.put(0, 2);               // e_shstrndx

  // Segment data starts right after the header table and is packed without padding. In a 64-bit
  // file with two headers the first segment is at 64 + 2 * 56 = 176; if it holds 100 bytes, the
  // second is at 276.
  std::uint64_t offset = file_header_bytes + program_header_bytes * headers.size();
  for (const ProgramHeader& header : headers) {
    const std::uint64_t flags = 5;  // readable, executable
    const std::uint64_t alignment = 4;
    out.put(header.type, 4);
    // The flags field sits second in a 64-bit program header but second to last in a 32-bit one,
    // hence the two conditional writes.
    if (wide) out.put(flags, 4);
    out.put_word(offset, elf_class);
    out.put_word(header.address, elf_class);  // p_vaddr
    out.put_word(header.address, elf_class);  // p_paddr
    out.put_word(header.bytes.size(), elf_class);
    out.put_word(header.memory_size, elf_class);
    if (!wide) out.put(flags, 4);
    out.put_word(alignment, elf_class);
    offset += header.bytes.size();
  }
  // Must follow the same order as the loop above, since the offsets written there assume it.
  for (const ProgramHeader& header : headers) out.append(header.bytes);
  return out.take();
}

std::vector<std::uint8_t> bootloader_elf(std::span<const std::uint8_t> bytes) {
  const ProgramHeader header{kLoadableSegment, 0x4C000, bytes.size(),
                             std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  return write_elf(ElfClass::elf64, ByteOrder::little, std::span(&header, 1));
}

}  // namespace kiv::testing
