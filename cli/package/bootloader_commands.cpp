// kiv bootloader inspect: the padded image length the loader would install.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "commands.hpp"
#include "file_bytes.hpp"
#include "input_files.hpp"
#include "kiv/driver/bootloader.hpp"
#include "output_file.hpp"

namespace kiv::cli {
namespace {

// Only the size of the image that bootloader_image() returns is printed, so the number can differ
// from the length of the ELF file on disk.
void run_inspect(const std::string& path) {
  const std::vector<std::uint8_t> elf =
      read_file_or_fail(path, driver::kMaxBootloaderFileBytes, "a bootloader file");
  print(fmt::format("{}\n", bootloader_image(path, elf).size()));
}

}  // namespace

void add_bootloader_commands(CLI::App& app) {
  CLI::App* bootloader = app.add_subcommand("bootloader", "Inspect secondary bootloader files");
  bootloader->require_subcommand(0, 1);

  // The option writes into this string and the callback reads it during parsing, after this
  // function has returned. The copy of the pointer in the callback keeps the string alive until
  // then.
  auto path = std::make_shared<std::string>();
  CLI::App* inspect = bootloader->add_subcommand(
      "inspect", "Print the padded bootloader image length in bytes, or why the file is refused");
  inspect->add_option("FILE", *path, "Bootloader ELF file")->required()->type_name("");
  inspect->callback([path] { run_inspect(*path); });
}

}  // namespace kiv::cli
