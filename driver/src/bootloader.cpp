#include "kiv/driver/bootloader.hpp"

#include <gelf.h>
#include <libelf.h>

#include <memory>
#include <optional>

namespace kiv::driver {
namespace {

// The ELF reader's text for its most recent error.
ElfError last_elf_error() {
  const char* message = elf_errmsg(-1);
  return ElfError{message != nullptr ? message : "unknown ELF reader error"};
}

struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> read_bootloader_image(
    std::span<const std::uint8_t> bootloader_elf) {
  static const bool reader_ready = elf_version(EV_CURRENT) != EV_NONE;
  if (!reader_ready) return std::unexpected(last_elf_error());

  // The reader parses a private copy: it may convert headers in place. One spare byte keeps
  // the copy's address valid for an empty file.
  std::vector<char> copy(bootloader_elf.size() + 1);
  std::copy(bootloader_elf.begin(), bootloader_elf.end(), copy.begin());
  const ElfHandle elf(elf_memory(copy.data(), bootloader_elf.size()));
  if (!elf) return std::unexpected(last_elf_error());

  std::size_t header_count = 0;
  if (elf_getphdrnum(elf.get(), &header_count) != 0) return std::unexpected(last_elf_error());

  std::optional<std::vector<std::uint8_t>> image;
  for (std::size_t index = 0; index < header_count; ++index) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.get(), static_cast<int>(index), &header) == nullptr) {
      return std::unexpected(last_elf_error());
    }
    if (header.p_type != PT_LOAD || header.p_vaddr != kBootloaderAddress || header.p_memsz == 0) {
      continue;
    }
    if (image) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    // The file bytes are loaded into the segment's memory, which must hold them all.
    if (header.p_filesz > header.p_memsz) {
      return std::unexpected(
          DriverError::invalid("bootloader segment has more file bytes than memory"));
    }
    image.emplace();
    if (header.p_filesz == 0) continue;
    Elf_Data* bytes = elf_getdata_rawchunk(elf.get(), static_cast<int64_t>(header.p_offset),
                                           header.p_filesz, ELF_T_BYTE);
    if (bytes == nullptr) return std::unexpected(last_elf_error());
    const auto* first = static_cast<const std::uint8_t*>(bytes->d_buf);
    image->assign(first, first + bytes->d_size);
  }

  if (!image) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (image->size() > kDescriptorAreaBytes) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // The autoloader's start values name the image's last word, which an empty image lacks.
  if (image->empty()) {
    return std::unexpected(DriverError::invalid("bootloader segment has no file bytes"));
  }
  const std::size_t granules =
      (image->size() + kBootloaderGranuleBytes - 1) / kBootloaderGranuleBytes;
  image->resize(granules * kBootloaderGranuleBytes, 0);
  return std::move(*image);
}

}  // namespace kiv::driver
