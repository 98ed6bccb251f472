// kiv emulate [options] -- PROGRAM [ARGS...]: runs a program against an emulated KIV device
// (the emulator's LD_PRELOAD library), prints the device's audit and exits with the
// program's status, or 1 when the program succeeded but left something behind or broke the
// protocol.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "kiv/emulator/preload_config.hpp"

extern char** environ;

namespace kiv::cli {
namespace {

constexpr const char* kPreloadName = "libkiv_emulator_preload.so";

struct EmulateOptions {
  std::string device = emulator::kDefaultDevicePath;
  std::vector<std::string> fail_requests;
  std::vector<std::string> request_results;
  std::optional<std::string> icu_answer;
  std::optional<std::string> autoloader_delay_us;
  bool autoloader_never = false;
  std::optional<std::string> stall_after_batch;
  bool stall_at_sentinel = false;
  bool stall_at_final_mark = false;
  bool acknowledge_without_reading = false;
  std::optional<std::string> stall_at_phase;
  std::optional<std::string> answer_delay_us;
  std::optional<std::string> skip_output_of_call;
  bool no_program = false;
  std::vector<std::string> program;
};

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// The emulator's variables for the options given.
std::map<std::string, std::string> emulator_variables(const EmulateOptions& options) {
  using namespace emulator;
  std::map<std::string, std::string> variables{{kDeviceVariable, options.device}};
  if (!options.fail_requests.empty()) {
    variables[kFailRequestVariable] = join(options.fail_requests);
  }
  if (!options.request_results.empty()) {
    variables[kRequestResultVariable] = join(options.request_results);
  }
  if (options.icu_answer) variables[kIcuAnswerVariable] = *options.icu_answer;
  if (options.autoloader_delay_us) variables[kAutoloaderDelayVariable] = *options.autoloader_delay_us;
  if (options.autoloader_never) variables[kAutoloaderDelayVariable] = "never";
  if (options.stall_after_batch) variables[kStallAfterBatchVariable] = *options.stall_after_batch;
  if (options.stall_at_sentinel) variables[kStallAtSentinelVariable] = "1";
  if (options.stall_at_final_mark) variables[kStallAtFinalMarkVariable] = "1";
  if (options.acknowledge_without_reading) variables[kAcknowledgeVariable] = "1";
  if (options.stall_at_phase) variables[kStallAtPhaseVariable] = *options.stall_at_phase;
  if (options.answer_delay_us) variables[kAnswerDelayVariable] = *options.answer_delay_us;
  if (options.skip_output_of_call) variables[kSkipOutputVariable] = *options.skip_output_of_call;
  if (options.no_program) variables[kNoProgramVariable] = "1";
  return variables;
}

// The preload library: beside the kiv program (installed or in the build tree), else where
// the build put it.
std::string find_preload_library() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path directory = program.parent_path();
    for (const auto& candidate : {directory / kPreloadName, directory / "../lib" / kPreloadName}) {
      if (std::filesystem::exists(candidate, error)) return candidate.lexically_normal().string();
    }
  }
  if (std::filesystem::exists(KIV_EMULATOR_PRELOAD, error)) return KIV_EMULATOR_PRELOAD;
  fail(fmt::format("cannot find the emulated device library {}", kPreloadName));
}

// A temporary audit file, removed when the run is over.
class AuditFile {
 public:
  AuditFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kiv-emulate-audit-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) fail(fmt::format("cannot create an audit file: {}", std::strerror(errno)));
    close(fd);
    path_ = pattern;
  }
  ~AuditFile() { std::filesystem::remove(path_); }
  AuditFile(const AuditFile&) = delete;
  AuditFile& operator=(const AuditFile&) = delete;

  const std::string& path() const { return path_; }
  std::string text() const {
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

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
  for (const auto& [name, value] : variables) environment.push_back(fmt::format("{}={}", name, value));
  environment.push_back("LD_PRELOAD=" + ld_preload);
  environment.push_back("ASAN_OPTIONS=" + asan_options);
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Runs the program and returns its exit status (128 + signal number if a signal ended it).
int run_program(std::vector<std::string> program, std::vector<std::string> environment) {
  std::vector<char*> arguments = pointers(program);
  std::vector<char*> variables = pointers(environment);
  pid_t child = 0;
  const int error =
      posix_spawnp(&child, arguments[0], nullptr, nullptr, arguments.data(), variables.data());
  if (error != 0) fail(fmt::format("cannot run {}: {}", program[0], std::strerror(error)));
  // An interrupt from the terminal reaches the program; this process stays to report.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_interrupt {};
  struct sigaction previous_quit {};
  sigaction(SIGINT, &ignore, &previous_interrupt);
  sigaction(SIGQUIT, &ignore, &previous_quit);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  sigaction(SIGINT, &previous_interrupt, nullptr);
  sigaction(SIGQUIT, &previous_quit, nullptr);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Whether every process's section of the audit says "clean".
bool audit_clean(const std::string& audit) {
  std::istringstream lines(audit);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(emulator::kAuditHeading) && !line.ends_with(": clean")) return false;
  }
  return true;
}

void run_emulate(const EmulateOptions& options) {
  auto variables = emulator_variables(options);
  const auto checked = emulator::read_preload_config([&](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  });
  if (!checked) fail(checked.error());
  const std::string preload = find_preload_library();
  AuditFile audit;
  variables[emulator::kAuditVariable] = audit.path();
  const int status = run_program(options.program, child_environment(variables, preload));
  const std::string text = audit.text();
  std::fputs(text.c_str(), stderr);
  if (status != 0) throw Exit{status};
  if (!audit_clean(text)) throw Exit{kExitFailure};
}

}  // namespace

void add_emulate_command(CLI::App& app) {
  auto options = std::make_shared<EmulateOptions>();
  CLI::App* emulate = app.add_subcommand(
      "emulate", "Run a program against an emulated KIV device and print the device's audit");
  emulate->add_option("--device", options->device, "Node path the emulated device answers for")
      ->capture_default_str();
  emulate->add_option("--fail-request", options->fail_requests,
                      "Fail a kernel-driver request: CODE:ERRNO (number or name, e.g. EIO)")
      ->allow_extra_args(false);
  emulate->add_option("--request-result", options->request_results,
                      "Return a value from a kernel-driver request: CODE:VALUE")
      ->allow_extra_args(false);
  emulate->add_option("--icu-answer", options->icu_answer,
                      "Word 0 the ICU answers the reset message with");
  auto* delay = emulate->add_option("--autoloader-delay-us", options->autoloader_delay_us,
                                    "How long each autoloader start stays busy (default 200)");
  emulate->add_flag("--autoloader-never", options->autoloader_never,
                    "The autoloader never finishes")
      ->excludes(delay);
  emulate->add_option("--stall-after-batch", options->stall_after_batch,
                      "The secondary bootloader never answers batch N (from 0)");
  emulate->add_flag("--stall-at-sentinel", options->stall_at_sentinel,
                    "The secondary bootloader never answers the execute sentinel");
  emulate->add_flag("--stall-at-final-mark", options->stall_at_final_mark,
                    "The secondary bootloader never answers the final mark");
  emulate->add_flag("--acknowledge-without-reading", options->acknowledge_without_reading,
                    "The secondary bootloader answers every batch without reading it");
  emulate->add_option("--stall-at-phase", options->stall_at_phase,
                      "The device program never answers phase P of call N of a session: N:P "
                      "(both from 0)");
  emulate->add_option("--answer-delay-us", options->answer_delay_us,
                      "How long the device program takes to answer each phase (default 0)");
  emulate->add_option("--skip-output-of-call", options->skip_output_of_call,
                      "The device program writes no output for call N of a session (from 0)");
  emulate->add_flag("--no-program", options->no_program,
                    "The device runs no program, whatever the loaded package carries");
  emulate->add_option("program", options->program, "The program and its arguments, after --")
      ->required();
  emulate->callback([options] { run_emulate(*options); });
}

}  // namespace kiv::cli
