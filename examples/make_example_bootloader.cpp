// Writes the example secondary bootloader ELF: a 64-bit little-endian file whose one loadable
// segment at 0x4C000 holds 1.5 KiB of stand-in code (the emulated device installs it without
// running it), so the loader pads it to 2 KiB.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kiv/testing/elf_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_example_bootloader OUTPUT\n", stderr);
    return 2;
  }
  std::vector<std::uint8_t> code(1536);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::vector<std::uint8_t> elf = kiv::testing::bootloader_elf(code);

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(elf.data(), 1, elf.size(), out) == elf.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
