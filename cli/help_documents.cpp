/*
 * Generates the bash completion script and the man page by walking the tree of CLI11 commands, so
 * both follow the option definitions. Each generator first flattens the visible commands into a
 * list, parents before children, then asks the helpers for each command's options, positionals and
 * value choices. The results are built up as strings. Two hidden commands write them to a file,
 * and they generate the document when they run, not when they are registered.
 */
#include "help_documents.hpp"

#include <iterator>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_failure.hpp"
#include "command_line.hpp"
#include "kiv/version.hpp"
#include "option_types.hpp"
#include "output_file.hpp"

namespace kiv::cli {
namespace {

// The commands a person may type, `app` first, each before its subcommands.
void visible_commands(const CLI::App& app, std::vector<const CLI::App*>& commands) {
  commands.push_back(&app);
  for (const CLI::App* sub : visible_subcommands(app)) visible_commands(*sub, commands);
}

// The options of `command` itself, help and hidden ones and positionals left out.
std::vector<const CLI::Option*> own_options(const CLI::App& command) {
  return command.get_options([&](const CLI::Option* option) {
    // CLI11 hides an option whose group is empty. A command without a help option has a null
    // pointer there, which equals no option.
    return option != command.get_help_ptr() && option != command.get_help_all_ptr() &&
           !option->get_group().empty() && !option->get_positional();
  });
}

// The options `command` takes: its own, then those of the commands above it, the program's (-v,
// -q, --log-format...) last, which every command takes.
std::vector<const CLI::Option*> options_of(const CLI::App& command) {
  std::vector<const CLI::Option*> options;
  // Climbs from the command to the root, so the nearest definition comes first. The completion
  // script relies on this: bash takes the first matching case arm, so a command's own option wins
  // over one of the same name above it.
  for (const CLI::App* at = &command; at != nullptr; at = at->get_parent()) {
    const std::vector<const CLI::Option*> own = own_options(*at);
    options.insert(options.end(), own.begin(), own.end());
  }
  return options;
}

std::vector<const CLI::Option*> positionals_of(const CLI::App& command) {
  return command.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

// "-i", "--input": every name an option is typed with.
std::vector<std::string> typed_names(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

// The choices of a "{a,b,c}" value, or none.
std::vector<std::string> choices(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  if (!type.starts_with('{') || !type.ends_with('}')) return {};
  std::vector<std::string> words;
  std::string_view rest = std::string_view(type).substr(1, type.size() - 2);
  // "{text,json}" has lost its braces by now: the first pass takes "text" and leaves "json", the
  // second finds no comma and empties `rest`. "{}" gives no words, which the caller treats as
  // having no choices.
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    words.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return words;
}

// The bash `case "$prev"` arm completing the value of an option of `command`, when it takes one.
void append_value_completion(std::string& script, const CLI::Option& option) {
  if (option.get_items_expected_max() == 0) return;  // a flag
  const std::string names = fmt::format("{}", fmt::join(typed_names(option), "|"));
  if (option.get_type_name() == kPathValue) {
    fmt::format_to(std::back_inserter(script), "        {}) _kiv_files; return ;;\n", names);
  } else if (const std::vector<std::string> words = choices(option); !words.empty()) {
    fmt::format_to(std::back_inserter(script),
                   "        {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n", names,
                   fmt::join(words, " "));
  } else {
    // A value of a kind that cannot be completed still needs an arm: returning here offers
    // nothing, where falling through would offer the command's own words as the value.
    fmt::format_to(std::back_inserter(script), "        {}) return ;;\n", names);
  }
}

// Roff text: backslashes escaped, and a line that would start with a control character kept as
// text.
std::string roff(std::string_view text) {
  std::string escaped;
  bool line_start = true;
  for (const char c : text) {
    // Roff reads a line starting with a dot or an apostrophe as a request. The zero-width \& in
    // front makes it text, so "a\n.b" becomes "a\n\&.b".
    if (line_start && (c == '.' || c == '\'')) escaped += "\\&";
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      // A bare "-" may be typeset as a hyphen; "\-" stays the minus sign that option names are
      // typed with.
      escaped += "\\-";
    } else {
      escaped += c;
    }
    line_start = c == '\n';
  }
  return escaped;
}

// ".TP" entries for `options`: "\fB\-i\fR, \fB\-\-input\fR \fIPATH\fR", then the help.
void append_option_entries(std::string& page, const std::vector<const CLI::Option*>& options) {
  for (const CLI::Option* option : options) {
    std::vector<std::string> names;
    for (const std::string& name : typed_names(*option)) {
      names.push_back(fmt::format("\\fB{}\\fR", roff(name)));
    }
    if (option->get_positional()) names.push_back(fmt::format("\\fI{}\\fR", option->get_name()));
    std::string entry = fmt::format("{}", fmt::join(names, ", "));
    // A maximum of 0 items marks a flag, which has no value to name. A positional is already shown
    // by its own name.
    if (!option->get_positional() && option->get_items_expected_max() != 0) {
      entry += fmt::format(" \\fI{}\\fR", roff(option->get_type_name()));
    }
    std::string help = option->get_description();
    if (!option->get_default_str().empty())
      help += fmt::format(" (default: {})", option->get_default_str());
    if (!option->get_envname().empty())
      help += fmt::format(" (default: ${})", option->get_envname());
    fmt::format_to(std::back_inserter(page), ".TP\n{}\n{}\n", entry, roff(help));
  }
}

}  // namespace

// The script first replays the words before the cursor to find the command, then completes the
// previous option's value or offers the command's words. For "kiv emulate --device " the replay
// moves from "kiv" to "kiv emulate" and skips "--device", which forms no command path; "--device"
// is then `prev`, and its arm offers files.
std::string bash_completion(const CLI::App& app) {
  std::vector<const CLI::App*> commands;
  visible_commands(app, commands);
  // _kiv_files splits at newlines only, so a file name with spaces stays one candidate.
  std::string script =
      "# bash completion for kiv, made from its option definitions by `kiv __bash-completion`\n"
      "_kiv_files() {\n"
      "    local IFS=$'\\n'\n"
      "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "}\n"
      "_kiv() {\n"
      "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "    local command=kiv word\n"
      "    for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
      "        case \"$command $word\" in\n";
  std::vector<std::string> paths;
  for (const CLI::App* command : commands) {
    // The program itself is where the replay starts, so it needs no arm. The quotes keep a path
    // with spaces a single case pattern.
    if (command != &app) paths.push_back(fmt::format("\"{}\"", command_path(*command)));
  }
  fmt::format_to(std::back_inserter(script),
                 "            {}) command=\"$command $word\" ;;\n"
                 "        esac\n"
                 "    done\n"
                 "    local words=\"\" files=\"\"\n"
                 "    case \"$command\" in\n",
                 fmt::join(paths, "|"));
  for (const CLI::App* command : commands) {
    fmt::format_to(std::back_inserter(script), "    \"{}\")\n        case \"$prev\" in\n",
                   command_path(*command));
    std::vector<std::string> words;
    for (const CLI::App* sub : visible_subcommands(*command)) words.push_back(sub->get_name());
    for (const CLI::Option* option : options_of(*command)) {
      append_value_completion(script, *option);
      for (const std::string& name : typed_names(*option)) words.push_back(name);
    }
    // The script gets to this assignment only when `prev` is not an option awaiting a value, as
    // those arms return.
    fmt::format_to(std::back_inserter(script), "        esac\n        words=\"{}\"\n",
                   fmt::join(words, " "));
    if (!positionals_of(*command).empty()) script += "        files=1\n";
    script += "        ;;\n";
  }
  // A command with positionals completes file names unless the current word starts with "-", which
  // brings up the word list instead.
  script +=
      "    esac\n"
      "    if [[ -n $files && $cur != -* ]]; then _kiv_files; return; fi\n"
      "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}\n"
      "complete -o filenames -F _kiv kiv\n";
  return script;
}

// One pass over the commands writes their sections and gathers the environment variables, which
// are printed after it. Only commands without visible subcommands get a section.
std::string man_page(const CLI::App& app) {
  std::string page = fmt::format(
      ".TH KIV 1 \"\" \"kiv {}\" \"User Commands\"\n"
      ".SH NAME\nkiv \\- {}\n"
      ".SH SYNOPSIS\n.B kiv\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR] "
      "[\\fIARGUMENTS\\fR]\n"
      ".SH DESCRIPTION\n{}.\n"
      "The options below are taken by every command, before or after it.\n"
      ".SH OPTIONS\n",
      kiv::version(), roff(app.get_description()), roff(app.get_description()));
  append_option_entries(page, own_options(app));
  page += ".SH COMMANDS\n";
  std::vector<const CLI::App*> commands;
  visible_commands(app, commands);
  std::map<std::string, std::string> variables;  // name -> the options it stands for
  for (const CLI::App* command : commands) {
    // This runs before groups are skipped, so variables of the program's and the groups' options
    // are gathered too. Options of several commands that share a name and a variable are listed
    // once.
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_envname().empty()) continue;
      std::string& options = variables[option->get_envname()];
      if (options.find(option->get_name()) == std::string::npos) {
        options += (options.empty() ? "" : ", ") + option->get_name();
      }
    }
    // Groups are described by their commands.
    if (command == &app || !visible_subcommands(*command).empty()) continue;
    std::string synopsis = command_path(*command);
    if (!command->get_options().empty()) synopsis += " [OPTIONS]";
    for (const CLI::Option* positional : positionals_of(*command)) {
      synopsis += " " + positional->get_name();
    }
    fmt::format_to(std::back_inserter(page), ".SS \"{}\"\n{}.\n", roff(synopsis),
                   roff(command->get_description()));
    // Positionals come first, then the command's own options. The program's options are not
    // repeated, as they stand under OPTIONS.
    std::vector<const CLI::Option*> entries = positionals_of(*command);
    const std::vector<const CLI::Option*> own = own_options(*command);
    entries.insert(entries.end(), own.begin(), own.end());
    append_option_entries(page, entries);
  }
  page += ".SH ENVIRONMENT\n";
  // The map is ordered by key, so the variables come out sorted by name.
  for (const auto& [variable, options] : variables) {
    fmt::format_to(std::back_inserter(page), ".TP\n\\fB{}\\fR\nThe value of {} when not given.\n",
                   variable, roff(options));
  }
  page +=
      ".SH EXIT STATUS\n"
      "0 on success, 1 on a failure, 2 on a command line that is wrong, 128 + N when signal N "
      "(SIGINT, SIGTERM, SIGHUP) stopped a command. Standard output whose reader has gone ends a "
      "command as SIGPIPE does, quietly.\n"
      ".SH SEE ALSO\n"
      "\\fBkiv \\-\\-help\\-all\\fR lists every command with its options.\n";
  return page;
}

void add_help_document_commands(CLI::App& app) {
  // Both commands store their path in this string. The callbacks share its ownership because they
  // run after this function has returned; `app` is held by reference and must outlive them.
  const auto output = std::make_shared<std::string>();
  const struct {
    const char* name;
    std::string (*make)(const CLI::App&);
  } documents[] = {{"__bash-completion", bash_completion}, {"__man-page", man_page}};
  for (const auto& document : documents) {
    CLI::App* command = app.add_subcommand(document.name, "");
    // An empty group keeps the command out of CLI11's help.
    command->group("");
    command->add_option("-o,--output", *output)->required();
    // The document is made when the command runs, so commands added to `app` after this call are
    // in it too.
    command->callback([&app, output, make = document.make] {
      value_or_fail(write_file(*output, bytes_of(make(app))), *output);
    });
  }
}

}  // namespace kiv::cli
