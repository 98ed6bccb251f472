/*
 * Leaves the program as it was: the bootloader group registers no subcommand.
 */
#include "commands.hpp"

namespace kiv::cli {

void add_bootloader_commands(CLI::App& app) { (void)app; }

}  // namespace kiv::cli
