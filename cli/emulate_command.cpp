#include "commands.hpp"

namespace kiv::cli {

void add_emulate_command(CLI::App& app) { (void)app; }

}  // namespace kiv::cli
