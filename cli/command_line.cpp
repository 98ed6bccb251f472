#include "command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_failure.hpp"
#include "nearest_name.hpp"

namespace kiv::cli {
namespace {

std::vector<std::string> subcommand_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* sub : visible_subcommands(command)) names.push_back(sub->get_name());
  return names;
}

// The first word left over that is not an option, or empty.
std::string first_stray_word(const CLI::App& app) {
  for (const std::string& word : app.remaining(true)) {
    if (!word.starts_with('-')) return word;
  }
  return {};
}

// The options `command` takes as a person types them (--repeat, -o), its program's own included.
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* at = &command; at != nullptr; at = at->get_parent()) {
    for (const CLI::Option* option : at->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
      for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
  }
  return names;
}

// The first word left over that is an option ("--repaet", "--conifg=x" as "--conifg"), or empty.
std::string first_unknown_option(const CLI::App& app) {
  for (const std::string& word : app.remaining(true)) {
    // "-" names standard input or output; "--" ends the options.
    if (word.starts_with('-') && word != "-" && word != "--") {
      return word.substr(0, word.find('='));
    }
  }
  return {};
}

// "--output given 2 times; it takes one value" for an option of `command` given more often than
// it takes values, or empty.
std::string repeated_option(const CLI::App& command) {
  for (const CLI::Option* option : command.get_options()) {
    const int most = std::max(option->get_items_expected_max(), 1);
    if (option->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw ||
        option->count() <= static_cast<std::size_t>(most)) {
      continue;
    }
    return fmt::format("{} given {} times; it takes {}", option->get_name(), option->count(),
                       most == 1 ? std::string("one value") : fmt::format("{} values", most));
  }
  return {};
}

// Whether the variable an option of `command` may come from is set, yet the option has no value:
// the parser takes an empty variable as unset.
bool empty_variable(const CLI::Option& option) {
  const std::string variable = option.get_envname();
  return option.count() == 0 && !variable.empty() && std::getenv(variable.c_str()) != nullptr;
}

// "--config (or KIV_CONFIG), --call" for the required options of `command` not given, or empty.
std::string missing_options(const CLI::App& command) {
  std::vector<std::string> missing;
  for (const CLI::Option* option : command.get_options()) {
    if (!option->get_required() || option->count() != 0) continue;
    const std::string name = option->get_name();
    const std::string variable = option->get_envname();
    if (variable.empty()) {
      missing.push_back(name);
    } else if (empty_variable(*option)) {
      missing.push_back(fmt::format("{} ({} is empty)", name, variable));
    } else {
      missing.push_back(fmt::format("{} (or {})", name, variable));
    }
  }
  return fmt::format("{}", fmt::join(missing, ", "));
}

}  // namespace

void add_global_options(CLI::App& app, LogOptions& options) {
  // The program starts as its options are set up.
  options.started = std::chrono::steady_clock::now();
  app.fallthrough();
  // The subcommands inherit the footer as they are added (finish_global_options clears the
  // program's own).
  app.footer(
      "Every command also takes -v/--verbose, -q/--quiet and --log-format (see kiv --help).");
  app.add_flag("-v,--verbose", options.verbosity,
               "Show info events; -vv debug events, -vvv trace events");
  app.add_flag("-q,--quiet", options.quiet, "Show no log events, not even warnings (wins over -v)");
  app.add_option("--log-format", options.format, "Log line format")
      ->check(CLI::IsMember({"text", "json"}).description(""))
      ->type_name("{text,json}");
}

void finish_global_options(CLI::App& app) {
  app.footer("");
}

const CLI::App& chosen_command(const CLI::App& app) {
  const CLI::App* command = &app;
  while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
  return *command;
}

void check_environment(const CLI::App& command) {
  for (const CLI::Option* option : command.get_options()) {
    if (empty_variable(*option)) {
      usage_error(fmt::format("{} is empty: set it to a path, unset it, or give {}",
                              option->get_envname(), option->get_name()));
    }
  }
}

std::string command_path(const CLI::App& command) {
  const CLI::App* parent = command.get_parent();
  return parent == nullptr ? command.get_name()
                           : fmt::format("{} {}", command_path(*parent), command.get_name());
}

std::vector<const CLI::App*> visible_subcommands(const CLI::App& command) {
  return command.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
}

bool is_command_group(const CLI::App& command) {
  return !visible_subcommands(command).empty();
}

std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App& command = chosen_command(app);
  if (is_command_group(command)) {
    if (const std::string word = first_stray_word(app); !word.empty()) {
      return fmt::format("'{}' is not a {} command{}", word, command_path(command),
                         did_you_mean(word, subcommand_names(command)));
    }
  }
  // An unknown option comes first: the missing or stray words after it are its doing.
  if (const std::string option = first_unknown_option(app); !option.empty()) {
    return fmt::format("'{}' is not an option of {}{}", option, command_path(command),
                       did_you_mean(option, option_names(command)));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (const std::string repeated = repeated_option(command); !repeated.empty()) return repeated;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    if (const std::string missing = missing_options(command); !missing.empty()) {
      return fmt::format("missing {}", missing);
    }
  }
  return error.what();
}

}  // namespace kiv::cli
