#include "commands.hpp"

namespace kiv::cli {

void add_load_command(CLI::App& app) { (void)app; }

}  // namespace kiv::cli
