// The documents made from the program's own option definitions, so that they never drift from
// it: the bash completion script and the kiv(1) manual page. The build writes them with the
// hidden commands `kiv __bash-completion -o FILE` and `kiv __man-page -o FILE`.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace kiv::cli {

// A bash script defining _kiv and registering it for `kiv`: subcommands and options of the
// command typed so far, files for PATH values and positionals, the choices of a {a,b} value.
std::string bash_completion(const CLI::App& app);

// The kiv(1) page in roff: every command with its options, the environment, the exit status.
std::string man_page(const CLI::App& app);

// Adds the hidden commands that write the documents above for `app`, the whole program.
void add_help_document_commands(CLI::App& app);

}  // namespace kiv::cli
