// The files the commands read, each read up to the ceiling of its format and checked as what the
// command expects. A file that is something else fails the command naming the file first, then
// what it is not, then the library's own text: "kiv: app.kivcfg: not a KIV package (Cap'n Proto
// error: ...)".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/driver/configuration_image.hpp"
#include "kiv/package/application.hpp"

namespace kiv::cli {

// The package at `path`, read and validated.
package::Application read_package(const std::string& path);

// The configuration image at `path`, with every record replay would write at a register the
// device has.
std::vector<std::uint8_t> read_configuration_image(const std::string& path);
// The records of `bytes`, the configuration image read from `path`, checked as above.
driver::ConfigurationImage configuration_records(const std::string& path,
                                                 std::span<const std::uint8_t> bytes);

// The bootloader ELF file at `path`, checked to hold an image the loader can install.
std::vector<std::uint8_t> read_bootloader_file(const std::string& path);
// The padded image the loader installs from `elf`, the bootloader file read from `path`.
std::vector<std::uint8_t> bootloader_image(const std::string& path,
                                           std::span<const std::uint8_t> elf);

}  // namespace kiv::cli
