// kiv config show: the records of a configuration image as replay sees them.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "file_bytes.hpp"
#include "input_files.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "output_file.hpp"

namespace kiv::cli {
namespace {

// The table grows in one string and is printed in a single call at the end, so a file refused
// while it is read or split into records leaves no half table behind.
void show(const std::string& path) {
  const std::vector<std::uint8_t> bytes =
      read_file_or_fail(path, driver::kMaxConfigurationImageBytes, "a configuration image");
  const driver::ConfigurationImage records = configuration_records(path, bytes);
  std::string text = fmt::format("{:>6}  {:<9} {}\n", "record", "offset", "value");
  std::size_t skipped = 0;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const driver::ConfigurationRecord record = records[index];
    const bool host_sync = driver::is_host_sync_register(record.offset);
    // Skipped records are still listed and still count as register writes: ten records with two
    // HSP writes end in "register writes: 10, HSP writes skipped by replay: 2".
    skipped += host_sync ? 1 : 0;
    // The offset becomes text first, so that the padding to nine columns covers the "0x" too: 0x4c
    // is followed by five spaces and stays under its heading.
    text += fmt::format("{:>6}  {:<9} 0x{:08x}{}\n", index, fmt::format("0x{:x}", record.offset),
                        record.value, host_sync ? "  HSP write, skipped by replay" : "");
  }
  text += fmt::format("register writes: {}, HSP writes skipped by replay: {}\n", records.size(),
                      skipped);
  print(text);
}

}  // namespace

void add_config_commands(CLI::App& app) {
  CLI::App* config = app.add_subcommand("config", "Inspect configuration images");
  config->require_subcommand(0, 1);

  // Shared with the callback, which runs after this function has returned.
  auto path = std::make_shared<std::string>();
  CLI::App* show_command =
      config->add_subcommand("show", "List the register writes of a configuration image");
  show_command->add_option("FILE", *path, "Configuration image")->required()->type_name("");
  show_command->callback([path] { show(*path); });
}

}  // namespace kiv::cli
