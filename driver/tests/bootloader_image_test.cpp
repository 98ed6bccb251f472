#include "kiv/driver/bootloader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/testing/elf_writer.hpp"

namespace kiv::driver {
namespace {

using testing::ByteOrder;
using testing::ElfClass;
using testing::ProgramHeader;

constexpr std::uint32_t kNote = 4;  // PT_NOTE

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
  return bytes;
}

ProgramHeader load(std::uint64_t address, std::vector<std::uint8_t> bytes) {
  const std::uint64_t memory_size = bytes.size();
  return ProgramHeader{testing::kLoadableSegment, address, memory_size, std::move(bytes)};
}

std::vector<std::uint8_t> elf(std::vector<ProgramHeader> headers,
                              ElfClass elf_class = ElfClass::elf64,
                              ByteOrder order = ByteOrder::little) {
  return testing::write_elf(elf_class, order, headers);
}

// The image expected for `bytes`: the bytes, then zeros up to a whole KiB.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes) {
  bytes.resize((bytes.size() + 1023) / 1024 * 1024, 0);
  return bytes;
}

struct AcceptedCase {
  const char* name;
  std::vector<std::uint8_t> file;
  std::vector<std::uint8_t> image;
};

TEST(BootloaderImage, AcceptedFiles) {
  const std::vector<std::uint8_t> one = pattern(1);
  const std::vector<std::uint8_t> full = pattern(4096);
  const std::vector<std::uint8_t> odd = pattern(1025, 5);
  ProgramHeader zero_initialised = load(0x4C000, pattern(10));
  zero_initialised.memory_size = 4096;  // memory past the file bytes is not part of the image
  ProgramHeader empty_at_address = load(0x4C000, {});
  empty_at_address.memory_size = 0;

  const std::vector<AcceptedCase> cases = {
      {"one byte", testing::bootloader_elf(one), padded(one)},
      {"exactly 4096 bytes", testing::bootloader_elf(full), full},
      {"1025 bytes", testing::bootloader_elf(odd), padded(odd)},
      {"zero-initialised memory", elf({zero_initialised}), padded(pattern(10))},
      {"other addresses and types ignored",
       elf({load(0x0, pattern(9000)), load(0x4C004, pattern(8)),
            ProgramHeader{kNote, 0x4C000, 64, pattern(64)}, load(0x4C000, odd),
            load(0x4D000, pattern(5000))}),
       padded(odd)},
      {"memory size 0 ignored", elf({empty_at_address, load(0x4C000, one)}), padded(one)},
      {"32-bit big-endian",
       elf({load(0x1000, pattern(3)), load(0x4C000, odd)}, ElfClass::elf32, ByteOrder::big),
       padded(odd)},
      {"32-bit little-endian", elf({load(0x4C000, odd)}, ElfClass::elf32, ByteOrder::little),
       padded(odd)},
      {"64-bit big-endian", elf({load(0x4C000, odd)}, ElfClass::elf64, ByteOrder::big),
       padded(odd)},
      {"64-bit little-endian", elf({load(0x4C000, full)}, ElfClass::elf64, ByteOrder::little),
       full},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = read_bootloader_image(c.file);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(*image, c.image);
  }
}

struct RefusedCase {
  const char* name;
  std::vector<std::uint8_t> file;
  std::string display;
};

TEST(BootloaderImage, RefusedFiles) {
  ProgramHeader empty_at_address = load(0x4C000, {});
  empty_at_address.memory_size = 0;
  ProgramHeader no_file_bytes = load(0x4C000, {});
  no_file_bytes.memory_size = 64;
  ProgramHeader overfull = load(0x4C000, pattern(65));
  overfull.memory_size = 64;
  std::vector<std::uint8_t> truncated = testing::bootloader_elf(pattern(100));
  truncated.resize(truncated.size() - 1);
  const std::string text = "this is not an ELF file";

  const std::vector<RefusedCase> cases = {
      {"4097 bytes", testing::bootloader_elf(pattern(4097)),
       "invalid device data: bootloader exceeds descriptor area"},
      {"two segments at 0x4C000, same contents",
       elf({load(0x4C000, pattern(16)), load(0x4C000, pattern(16))}),
       "invalid device data: multiple bootloader load segments"},
      {"only a segment of memory size 0", elf({empty_at_address}),
       "invalid device data: missing bootloader segment"},
      {"segments at other addresses only", elf({load(0x4C400, pattern(16))}),
       "invalid device data: missing bootloader segment"},
      {"no program headers", elf({}), "invalid device data: missing bootloader segment"},
      {"memory but no file bytes", elf({no_file_bytes}),
       "invalid device data: bootloader segment has no file bytes"},
      {"more file bytes than memory", elf({overfull}),
       "invalid device data: bootloader segment has more file bytes than memory"},
      {"file range outside the file", truncated, "ELF error: invalid operation"},
      {"not ELF", std::vector<std::uint8_t>(text.begin(), text.end()),
       "ELF error: invalid `Elf' handle"},
      {"empty file", {}, "ELF error: invalid `Elf' handle"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = read_bootloader_image(c.file);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().display(), c.display);
  }
}

}  // namespace
}  // namespace kiv::driver
