// kiv --version and kiv version: the version of the host stack and the commit it was built from.
#include <fmt/format.h>

#include "build_commit.hpp"
#include "command_failure.hpp"
#include "commands.hpp"
#include "kiv/version.hpp"
#include "output_file.hpp"

namespace kiv::cli {
namespace {

void print_version() {
  print(fmt::format("kiv {} (commit {})\n", kiv::version(), KIV_BUILD_COMMIT));
}

}  // namespace

void add_version_command(CLI::App& app) {
  // A flag callback runs before the program asks for a subcommand; Exit{0} ends it there, with
  // standard output's flush still checked.
  app.add_flag_callback(
         "--version",
         [] {
           print_version();
           throw Exit{0};
         },
         "Print the version and the commit kiv was built from")
      ->trigger_on_parse();
  app.add_subcommand("version", "Print the version and the commit kiv was built from")
      ->callback(print_version);
}

}  // namespace kiv::cli
