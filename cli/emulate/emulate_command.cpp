// kiv emulate [options] -- PROGRAM [ARGS...]: runs a program against an emulated KIV device, or
// several (--devices N: nodes kiv0... in the run folder, which KIV_DEVICE_DIR names to the
// program), through the emulator's LD_PRELOAD library, prints the devices' audits and exits with
// the program's status, or 1 when the program succeeded but left something behind or broke the
// protocol. It refuses to run under another kiv emulate, whose devices its own would hide. SIGTERM,
// SIGHUP and SIGINT sent to kiv go on to the program, whose end kiv always waits for and reports; a
// kiv killed outright takes the program with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

#include "command_failure.hpp"
#include "commands.hpp"
#include "emulate/child_process.hpp"
#include "emulate/program_sentinel.hpp"
#include "emulate/run_folder.hpp"
#include "kiv/base/file_descriptor.hpp"
#include "kiv/driver/device_list.hpp"
#include "option_types.hpp"
#include "preload_config.hpp"

extern char** environ;

namespace kiv::cli {
namespace {

constexpr const char* kPreloadName = "libkiv_emulator_preload.so";

// The audit and the hold record are written by the program's processes; kiv reads at most
// this much of each.
constexpr std::size_t kRecordLimit = std::size_t{1} << 20;

// What was given for each of the emulated device's options (emulator::device_options()).
// Each value may end with @deviceK; a flag is given bare, or as --FLAG=deviceK.
struct GivenOption {
  std::vector<std::string> values;
  std::vector<std::string> flags;  // "true" for a bare flag, else the device it names
};

struct EmulateOptions {
  std::string device = emulator::kDefaultDevicePath;
  std::size_t devices = 0;  // 0: the one node `device`
  std::vector<GivenOption> given = std::vector<GivenOption>(emulator::device_options().size());
  std::vector<std::string> program;
};

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// A flag's value for its variable: the option's own value, for the device a flag given as
// --FLAG=deviceK names.
std::string flag_variable_value(const emulator::DeviceOption& option, const std::string& given) {
  if (given == "true") return option.flag_value;
  if (!given.starts_with(emulator::kDeviceSuffix.substr(1))) {
    usage_error(fmt::format("{}={}: a flag takes no value but deviceK", option.name, given));
  }
  return fmt::format("{}@{}", option.flag_value, given);
}

// The emulator's variables for the options given; for several devices, `folder` is where their
// nodes are.
std::map<std::string, std::string> emulator_variables(const EmulateOptions& options,
                                                      const std::string& folder) {
  std::map<std::string, std::string> variables;
  if (options.devices == 0) {
    variables[emulator::kDeviceVariable] = options.device;
  } else {
    variables[emulator::kDeviceCountVariable] = std::to_string(options.devices);
    variables[emulator::kDeviceDirVariable] = folder;
    variables[driver::kDeviceDirVariable] = folder;
  }
  const auto device_options = emulator::device_options();
  for (std::size_t k = 0; k < device_options.size(); ++k) {
    const emulator::DeviceOption& option = device_options[k];
    std::vector<std::string> values = options.given[k].values;
    for (const std::string& flag : options.given[k].flags) {
      values.push_back(flag_variable_value(option, flag));
    }
    if (!values.empty()) variables[option.variable] = join(values);
  }
  return variables;
}

// Refuses to run under another kiv emulate: the program would see this one's devices alone.
void refuse_nesting() {
  for (const char* variable : {emulator::kDeviceVariable, emulator::kDeviceCountVariable}) {
    if (std::getenv(variable) != nullptr) {
      usage_error(fmt::format(
          "kiv emulate runs under another kiv emulate ({} is set), whose devices this one would "
          "hide from the program: run the program under the outer one, giving it --devices N "
          "for more devices",
          variable));
    }
  }
}

// Makes the files that stand for the nodes of `count` devices in `folder`: the listing finds
// them there, and the emulated driver takes the devices' holds on them.
void make_nodes(const std::string& folder, std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    const std::string node = emulator::numbered_node(folder, index);
    const base::FileDescriptor file(
        ::open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) fail(fmt::format("cannot create {}: {}", node, std::strerror(errno)));
  }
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

// The program's environment: ours, with the emulator's variables and the preload added; the
// variables it sets and those in `dropped` are left out of ours.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& variables,
                                           const std::string& preload,
                                           const std::vector<std::string_view>& dropped) {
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
    } else if (!name.starts_with("KIV_EMULATE_") && !variables.contains(std::string(name)) &&
               std::find(dropped.begin(), dropped.end(), name) == dropped.end()) {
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
    // A section is "HEADING PID:" for the one device, "HEADING PID, kivK:" for each of several.
    const std::string heading = fmt::format("{} {}", emulator::kAuditHeading, pid);
    if (audit.find(heading + ":") == std::string::npos &&
        audit.find(heading + ", ") == std::string::npos) {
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
  refuse_nesting();
  refuse_taken_path(options.device);
  // Any folder serves the check, before the run's own is made.
  auto variables = emulator_variables(options, "/");
  const auto checked = emulator::read_preload_config([&](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  });
  if (!checked) usage_error(checked.error());
  const std::string preload = find_preload_library();
  const sigset_t original_mask = hold_forwarded_signals();
  const RunFolder folder;
  std::vector<std::string_view> dropped;
  if (options.devices != 0) {
    variables = emulator_variables(options, folder.path());
    make_nodes(folder.path(), options.devices);
    // The program finds the devices in the folder: a node named otherwise is not one of them.
    dropped.push_back(kDeviceVariable);
  }
  variables[emulator::kAuditVariable] = folder.audit_path();
  variables[emulator::kHoldRecordVariable] = folder.hold_record_path();
  const ChildEnd ended = [&] {
    const ProgramSentinel sentinel(
        fmt::format("{}={}", emulator::kAuditVariable, folder.audit_path()));
    return run_child(options.program, child_environment(variables, preload, dropped),
                     original_mask);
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
  if (option.form == emulator::OptionForm::flag) {
    return command.add_flag(option.name, given.flags, option.help);
  }
  // A value option may be given again for another device (@deviceK).
  return command.add_option(option.name, given.values, option.help)
      ->allow_extra_args(false)
      ->type_name(option.value_name);
}

}  // namespace

void add_emulate_command(CLI::App& app) {
  auto options = std::make_shared<EmulateOptions>();
  CLI::App* emulate = app.add_subcommand(
      "emulate", "Run a program against an emulated KIV device and print the device's audit");
  // The node the programs it runs open: KIV_DEVICE names it for both.
  emulate->add_option("--device", options->device, "Node path the emulated device answers for")
      ->capture_default_str()
      ->envname(kDeviceVariable)
      ->type_name(kPathValue);
  emulate
      ->add_option("--devices", options->devices,
                   "Emulate N devices in place of --device's one: nodes kiv0... in the run's "
                   "folder, which KIV_DEVICE_DIR names to the program. A device option's value "
                   "ending in @deviceK (a flag: --FLAG=deviceK) applies to device K alone, else to "
                   "every device")
      ->transform(number_between(1, emulator::kMaxDevices))
      ->type_name(kNumberValue);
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
