// kiv emulate [options] -- PROGRAM [ARGS...]: runs a program against an emulated KIV device
// (the emulator's LD_PRELOAD library), prints the device's audit and exits with the
// program's status, or 1 when the program succeeded but left something behind or broke the
// protocol. SIGTERM, SIGHUP and SIGINT sent to kiv go on to the program, whose end kiv always
// waits for and reports; a kiv killed outright takes the program with it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "command_failure.hpp"
#include "commands.hpp"
#include "option_types.hpp"
#include "preload_config.hpp"
#include "program_sentinel.hpp"
#include "run_folder.hpp"

extern char** environ;

namespace kiv::cli {
namespace {

constexpr const char* kPreloadName = "libkiv_emulator_preload.so";

// The audit and the hold record are written by the program's processes; kiv reads at most
// this much of each.
constexpr std::size_t kRecordLimit = std::size_t{1} << 20;

// What was given for each of the emulated device's options (emulator::device_options()).
struct GivenOption {
  std::vector<std::string> list;
  std::optional<std::string> value;
  bool flag = false;
};

struct EmulateOptions {
  std::string device = emulator::kDefaultDevicePath;
  std::vector<GivenOption> given = std::vector<GivenOption>(emulator::device_options().size());
  std::vector<std::string> program;
};

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// The emulator's variables for the options given.
std::map<std::string, std::string> emulator_variables(const EmulateOptions& options) {
  std::map<std::string, std::string> variables{{emulator::kDeviceVariable, options.device}};
  const auto device_options = emulator::device_options();
  for (std::size_t k = 0; k < device_options.size(); ++k) {
    const emulator::DeviceOption& option = device_options[k];
    const GivenOption& given = options.given[k];
    if (option.form == emulator::OptionForm::list && !given.list.empty()) {
      variables[option.variable] = join(given.list);
    } else if (option.form == emulator::OptionForm::value && given.value) {
      variables[option.variable] = *given.value;
    } else if (option.form == emulator::OptionForm::flag && given.flag) {
      variables[option.variable] = option.flag_value;
    }
  }
  return variables;
}

// The preload library: beside the kiv program, or where the install puts it relative to the
// program (KIV_PRELOAD_FROM_PROGRAM), else where the build put it.
std::string find_preload_library() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path directory = program.parent_path();
    for (const auto& candidate :
         {directory / kPreloadName, directory / KIV_PRELOAD_FROM_PROGRAM / kPreloadName}) {
      if (std::filesystem::exists(candidate, error)) return candidate.lexically_normal().string();
    }
  }
  if (std::filesystem::exists(KIV_EMULATOR_PRELOAD, error)) return KIV_EMULATOR_PRELOAD;
  fail(fmt::format("cannot find the emulated device library {}", kPreloadName));
}

// At most `limit` bytes of a text file the program's processes wrote (empty if none did),
// with a note when there was more.
std::string read_record(const std::string& path, std::size_t limit) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string text(limit, '\0');
  text.resize(std::fread(text.data(), 1, limit, file));
  const bool more = std::fgetc(file) != EOF;
  std::fclose(file);
  if (more) text += fmt::format("\n(cut after {} bytes)\n", limit);
  return text;
}

// The program's environment: ours, with the emulator's variables and the preload added.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& variables,
                                           const std::string& preload) {
  std::vector<std::string> environment;
  std::string ld_preload = preload;
  std::string asan_options = "verify_asan_link_order=0";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const std::string_view value = text.substr(std::min(text.size(), name.size() + 1));
    if (name == "LD_PRELOAD") {
      if (!value.empty()) ld_preload += fmt::format(":{}", value);
    } else if (name == "ASAN_OPTIONS") {
      if (!value.empty()) asan_options = fmt::format("{}:{}", value, asan_options);
    } else if (!name.starts_with("KIV_EMULATE_")) {
      environment.emplace_back(text);
    }
  }
  for (const auto& [name, value] : variables)
    environment.push_back(fmt::format("{}={}", name, value));
  environment.push_back("LD_PRELOAD=" + ld_preload);
  environment.push_back("ASAN_OPTIONS=" + asan_options);
  return environment;
}

// How far the process `pid` had come with the device, from the hold record.
std::string holding_state(const std::string& record, pid_t pid) {
  const std::string holds = fmt::format("{} {}", pid, emulator::kHoldsMark);
  const std::string let_go = fmt::format("{} {}", pid, emulator::kLetGoMark);
  std::string state = "before it opened the emulated device";
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line == holds) state = "while it held the emulated device";
    if (line == let_go) state = "after it let the emulated device go";
  }
  return state;
}

// Whether every process's section of the audit says "clean".
bool audit_clean(const std::string& audit) {
  std::istringstream lines(audit);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(emulator::kAuditHeading) && !line.ends_with(": clean")) return false;
  }
  return true;
}

// The processes the hold record says opened the emulated device that wrote no section of the
// audit: each process that opens it writes one as it exits, so a missing one (an audit file
// removed or emptied, a process that ended without exiting) leaves its use of the device
// unchecked.
std::vector<std::string> unaudited_processes(const std::string& record, const std::string& audit) {
  std::vector<std::string> missing;
  const std::string holds = fmt::format(" {}", emulator::kHoldsMark);
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (!line.ends_with(holds)) continue;
    const std::string pid = line.substr(0, line.size() - holds.size());
    if (std::find(missing.begin(), missing.end(), pid) != missing.end()) continue;
    if (audit.find(fmt::format("{} {}:", emulator::kAuditHeading, pid)) == std::string::npos) {
      missing.push_back(pid);
    }
  }
  return missing;
}

// Ends the command as usage_error() does when `device` names something that is there and is not
// a device node the emulated one may stand in for: the emulator would answer for it in the
// program, hiding the file (a package, /dev/null) from it.
void refuse_taken_path(const std::string& device) {
  struct stat status {};
  if (::stat(device.c_str(), &status) != 0) return;
  // Major 1 holds the kernel's memory devices (/dev/null, /dev/zero...).
  if (S_ISCHR(status.st_mode) && major(status.st_rdev) != 1) return;
  usage_error(fmt::format(
      "{} is there and is not a KIV device node: the emulated device would hide it from the "
      "program; give --device (or KIV_DEVICE) a path that names nothing",
      device));
}

void run_emulate(const EmulateOptions& options) {
  refuse_taken_path(options.device);
  auto variables = emulator_variables(options);
  const auto checked = emulator::read_preload_config([&](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  });
  if (!checked) usage_error(checked.error());
  const std::string preload = find_preload_library();
  const sigset_t original_mask = hold_forwarded_signals();
  const RunFolder folder;
  variables[emulator::kAuditVariable] = folder.audit_path();
  variables[emulator::kHoldRecordVariable] = folder.hold_record_path();
  const ChildEnd ended = [&] {
    const ProgramSentinel sentinel(
        fmt::format("{}={}", emulator::kAuditVariable, folder.audit_path()));
    return run_child(options.program, child_environment(variables, preload), original_mask);
  }();
  const std::string audit = read_record(folder.audit_path(), kRecordLimit);
  std::fputs(audit.c_str(), stderr);
  const std::string record = read_record(folder.hold_record_path(), kRecordLimit);
  if (const int signal = ended.signal(); signal != 0) {
    std::fputs(fmt::format("kiv: {} was killed by signal {} ({}) {}\n", options.program[0], signal,
                           strsignal(signal), holding_state(record, ended.pid))
                   .c_str(),
               stderr);
  }
  // A program killed by a signal wrote no audit; its end is told above.
  std::vector<std::string> unaudited = unaudited_processes(record, audit);
  if (ended.signal() != 0) std::erase(unaudited, std::to_string(ended.pid));
  for (const std::string& pid : unaudited) {
    std::fputs(
        fmt::format("kiv: process {} opened the emulated device but left no audit of it\n", pid)
            .c_str(),
        stderr);
  }
  if (const int status = ended.exit_status(); status != 0) throw Exit{status};
  if (!audit_clean(audit) || !unaudited.empty()) throw Exit{kExitFailure};
}

// Adds an option of the emulated device, storing what is given in `given`.
CLI::Option* add_device_option(CLI::App& command, const emulator::DeviceOption& option,
                               GivenOption& given) {
  if (option.form == emulator::OptionForm::list) {
    return command.add_option(option.name, given.list, option.help)
        ->allow_extra_args(false)
        ->type_name(option.value_name);
  }
  if (option.form == emulator::OptionForm::value) {
    return command.add_option(option.name, given.value, option.help)->type_name(option.value_name);
  }
  return command.add_flag(option.name, given.flag, option.help);
}

}  // namespace

void add_emulate_command(CLI::App& app) {
  auto options = std::make_shared<EmulateOptions>();
  CLI::App* emulate = app.add_subcommand(
      "emulate", "Run a program against an emulated KIV device and print the device's audit");
  // The node the programs it runs open: KIV_DEVICE names it for both.
  emulate->add_option("--device", options->device, "Node path the emulated device answers for")
      ->capture_default_str()
      ->envname("KIV_DEVICE")
      ->type_name(kPathValue);
  const auto device_options = emulator::device_options();
  std::vector<CLI::Option*> added;
  for (std::size_t k = 0; k < device_options.size(); ++k) {
    added.push_back(add_device_option(*emulate, device_options[k], options->given[k]));
    // Options that set the same variable exclude each other.
    for (std::size_t earlier = 0; earlier < k; ++earlier) {
      if (std::string_view(device_options[earlier].variable) == device_options[k].variable) {
        added[k]->excludes(added[earlier]);
      }
    }
  }
  emulate->add_option("program", options->program, "The program and its arguments, after --")
      ->required()
      ->type_name("");
  emulate->callback([options] { run_emulate(*options); });
}

}  // namespace kiv::cli
