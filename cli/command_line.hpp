// How the program reads its command line beyond what each command declares: the options every
// command takes, wherever they stand; the command a parse chose; and what a person is told when
// the line is wrong (an unknown command with the nearest name, every missing option at once).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "log_session.hpp"

namespace kiv::cli {

// -v, -q and --log-format on the program, taken before or after the subcommand. Call before
// the subcommands are added: they inherit the passing of options they do not know to the
// program, and a help footer naming these; finish_global_options() once they are added.
void add_global_options(CLI::App& app, LogOptions& options);
void finish_global_options(CLI::App& app);

// The command a parse of `app` chose: the last subcommand in the chain, or `app` itself.
const CLI::App& chosen_command(const CLI::App& app);

// Ends the program as usage_error() does when a variable an option of `command` may come from
// (KIV_DEVICE...) is set but empty: it stands for nothing, and the default must not stand in.
void check_environment(const CLI::App& command);

// "kiv package", the way a person types the command.
std::string command_path(const CLI::App& command);

// The subcommands of `command` a person may type: the hidden ones have no group.
std::vector<const CLI::App*> visible_subcommands(const CLI::App& command);

// Whether `command` only groups subcommands (kiv, kiv package): it has no work of its own.
bool is_command_group(const CLI::App& command);

// What to tell a person about `error`, thrown by parsing `app`: "'shwo' is not a kiv package
// command (did you mean 'show'?)", "missing --config (or KIV_CONFIG), --call", else the
// parser's own text.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error);

}  // namespace kiv::cli
