// Fuzzes read_bootloader_image. The ELF reader (libelf) is a black box here: what is checked
// are this stack's own promises about its result. Any input gives an image or an error; an
// image is a whole number of KiB, at least one and never more than the descriptor area
// (which lies inside tile memory); and a second read of the same bytes gives the same
// result.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kiv/driver/bootloader.hpp"
#include "kiv/package/application.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::driver;
  const std::span<const std::uint8_t> elf(data, size);
  const auto image = read_bootloader_image(elf);
  const auto again = read_bootloader_image(elf);
  if (image.has_value() != again.has_value()) std::abort();
  if (!image) {
    if (image.error() != again.error()) std::abort();
    return 0;
  }
  if (*image != *again) std::abort();
  if (image->empty() || image->size() % kBootloaderGranuleBytes != 0) std::abort();
  if (image->size() > kDescriptorAreaBytes) std::abort();
  if (kBootloaderAddress + image->size() > kiv::package::kTileMemoryEnd) std::abort();
  return 0;
}
