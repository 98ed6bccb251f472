// kiv emulate [options] -- PROGRAM [ARGS...]: runs a program against an emulated KIV device
// (the emulator's LD_PRELOAD library), prints the device's audit and exits with the
// program's status, or 1 when the program succeeded but left something behind or broke the
// protocol. SIGTERM, SIGHUP and SIGINT sent to kiv go on to the program, whose end kiv always
// waits for and reports; a kiv killed outright takes the program with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "kiv/base/file_descriptor.hpp"
#include "preload_config.hpp"
#include "run_folder.hpp"

extern char** environ;

namespace kiv::cli {
namespace {

constexpr const char* kPreloadName = "libkiv_emulator_preload.so";

// The audit and the hold record are written by the program's processes; kiv reads at most
// this much of each.
constexpr std::size_t kRecordLimit = std::size_t{1} << 20;

// Sent to kiv, these go on to the program.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGINT};

struct EmulateOptions {
  std::string device = emulator::kDefaultDevicePath;
  std::vector<std::string> fail_requests;
  std::vector<std::string> fail_opens;
  std::vector<std::string> fail_mmaps;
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
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {kFailRequestVariable, &options.fail_requests},
      {kFailOpenVariable, &options.fail_opens},
      {kFailMmapVariable, &options.fail_mmaps},
      {kRequestResultVariable, &options.request_results},
  };
  for (const auto& [variable, items] : lists) {
    if (!items->empty()) variables[variable] = join(*items);
  }
  if (options.icu_answer) variables[kIcuAnswerVariable] = *options.icu_answer;
  if (options.autoloader_delay_us)
    variables[kAutoloaderDelayVariable] = *options.autoloader_delay_us;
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

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

struct Ended {
  pid_t pid;
  int status;  // as waitpid gives it
};

// The signals kiv forwards, and SIGCHLD.
sigset_t waited_signals() {
  sigset_t waited;
  sigemptyset(&waited);
  for (const int signal : kForwardedSignals) sigaddset(&waited, signal);
  sigaddset(&waited, SIGCHLD);
  return waited;
}

// Blocks the waited signals until kiv exits and returns the mask before. From here on a
// signal sent to kiv is either forwarded to the program or left pending: the report and the
// clean-up always happen.
sigset_t block_waited_signals() {
  // kiv waits for its program, so the program's end must not be discarded.
  ::signal(SIGCHLD, SIG_DFL);
  const sigset_t waited = waited_signals();
  sigset_t original;
  pthread_sigmask(SIG_BLOCK, &waited, &original);
  return original;
}

// Starts the program with kiv's signal mask from before `block_waited_signals` and SIGPIPE at
// its default action (kiv ignores it for itself). The program is killed when kiv dies, so that
// a kiv killed outright leaves no program behind holding the device.
pid_t start_program(std::vector<std::string>& program, std::vector<std::string>& environment,
                    const sigset_t& original_mask) {
  std::vector<char*> arguments = pointers(program);
  std::vector<char*> variables = pointers(environment);
  // A failed exec sends its errno through the pipe; a successful one closes it.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fail(fmt::format("cannot run {}: {}", program[0], std::strerror(errno)));
  }
  const base::FileDescriptor report(ends[0]);
  base::FileDescriptor reporter(ends[1]);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec. A kiv that died before the request took
    // effect shows as another parent: the child goes at once.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0) {
      if (getppid() != parent) _exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
      execvpe(arguments[0], arguments.data(), variables.data());
    }
    const int error = errno;
    static_cast<void>(write(reporter.get(), &error, sizeof error));
    _exit(127);
  }
  if (child < 0) fail(fmt::format("cannot run {}: {}", program[0], std::strerror(errno)));
  reporter = base::FileDescriptor();
  int error = 0;
  ssize_t count = 0;
  do {
    count = read(report.get(), &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  if (count == sizeof error) {
    waitpid(child, nullptr, 0);
    fail(fmt::format("cannot run {}: {}", program[0], std::strerror(error)));
  }
  return child;
}

// Runs the program until it ends, forwarding the signals sent to kiv meanwhile.
Ended run_program(std::vector<std::string> program, std::vector<std::string> environment,
                  const sigset_t& original_mask) {
  const sigset_t waited = waited_signals();
  const pid_t child = start_program(program, environment, original_mask);

  // A quit from the terminal reaches the program; kiv stays to report. Signals the terminal
  // sends reach the program directly (it is in kiv's process group), so only those sent by a
  // process are forwarded.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_quit {};
  sigaction(SIGQUIT, &ignore, &previous_quit);
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      fail(fmt::format("cannot wait for {}: {}", program[0], std::strerror(errno)));
    }
    siginfo_t info{};
    const int signal = sigwaitinfo(&waited, &info);
    if (signal > 0 && signal != SIGCHLD && info.si_code != SI_KERNEL) kill(child, signal);
  }
  sigaction(SIGQUIT, &previous_quit, nullptr);
  return Ended{child, status};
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

void run_emulate(const EmulateOptions& options) {
  auto variables = emulator_variables(options);
  const auto checked = emulator::read_preload_config([&](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  });
  if (!checked) usage_error(checked.error());
  const std::string preload = find_preload_library();
  const sigset_t original_mask = block_waited_signals();
  const RunFolder folder;
  variables[emulator::kAuditVariable] = folder.audit_path();
  variables[emulator::kHoldRecordVariable] = folder.hold_record_path();
  const Ended ended =
      run_program(options.program, child_environment(variables, preload), original_mask);
  const std::string audit = read_record(folder.audit_path(), kRecordLimit);
  std::fputs(audit.c_str(), stderr);
  if (WIFSIGNALED(ended.status)) {
    const int signal = WTERMSIG(ended.status);
    const std::string record = read_record(folder.hold_record_path(), kRecordLimit);
    std::fputs(fmt::format("kiv: {} was killed by signal {} ({}) {}\n", options.program[0], signal,
                           strsignal(signal), holding_state(record, ended.pid))
                   .c_str(),
               stderr);
    throw Exit{128 + signal};
  }
  if (const int status = WEXITSTATUS(ended.status); status != 0) throw Exit{status};
  if (!audit_clean(audit)) throw Exit{kExitFailure};
}

}  // namespace

void add_emulate_command(CLI::App& app) {
  auto options = std::make_shared<EmulateOptions>();
  CLI::App* emulate = app.add_subcommand(
      "emulate", "Run a program against an emulated KIV device and print the device's audit");
  emulate->add_option("--device", options->device, "Node path the emulated device answers for")
      ->capture_default_str();
  emulate
      ->add_option("--fail-request", options->fail_requests,
                   "Fail a kernel-driver request: CODE:ERRNO (number or name, e.g. EIO), "
                   "CODE:ERRNO@N for its N-th time only")
      ->allow_extra_args(false);
  emulate
      ->add_option("--fail-open", options->fail_opens,
                   "Fail opens of the node: ERRNO, or ERRNO@N for the N-th open only")
      ->allow_extra_args(false);
  emulate
      ->add_option("--fail-mmap", options->fail_mmaps,
                   "Fail mappings of the register window: ERRNO, or ERRNO@N for the N-th only")
      ->allow_extra_args(false);
  emulate
      ->add_option("--request-result", options->request_results,
                   "Return a value from a kernel-driver request: CODE:VALUE")
      ->allow_extra_args(false);
  emulate->add_option("--icu-answer", options->icu_answer,
                      "Word 0 the ICU answers the reset message with");
  auto* delay = emulate->add_option("--autoloader-delay-us", options->autoloader_delay_us,
                                    "How long each autoloader start stays busy (default 200)");
  emulate
      ->add_flag("--autoloader-never", options->autoloader_never, "The autoloader never finishes")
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
