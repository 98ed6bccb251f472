// The emulated device as an LD_PRELOAD library for unmodified programs: one device, configured
// by environment variables (see preload_config.hpp), whose audit is appended to the file
// named by KIV_EMULATE_AUDIT (standard error if unset) when the process exits. A process that
// dies by a signal writes no audit; the hold record (KIV_EMULATE_HOLD_RECORD) still tells
// whether it held the device when it died.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "interception.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "preload_config.hpp"

namespace kiv::emulator {

namespace {

std::string audit_section(const Audit& audit) {
  const pid_t pid = getpid();
  std::string text = fmt::format("{} {}:{}\n", kAuditHeading, pid, audit.clean() ? " clean" : "");
  std::istringstream lines(audit.clean() ? audit.notes() : audit.describe());
  for (std::string line; std::getline(lines, line);) text += fmt::format("  {}\n", line);
  return text;
}

// Appends "PID holds" and "PID let go" lines to the hold record as the process comes to hold
// the node and lets it go. Written with a single write(2) each, which neither allocates nor
// goes through the interception table, so that it is safe where the device calls it.
class HoldRecord {
 public:
  explicit HoldRecord(const std::string& path)
      : fd_(path.empty() ? -1
                         : above_standard_streams(::open(
                               path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600))) {}
  ~HoldRecord() {
    if (fd_ >= 0) ::close(fd_);
  }
  HoldRecord(const HoldRecord&) = delete;
  HoldRecord& operator=(const HoldRecord&) = delete;

  void write(bool held) const {
    if (fd_ < 0) return;
    char line[64];
    const auto end =
        fmt::format_to_n(line, sizeof line, "{} {}\n", getpid(), held ? kHoldsMark : kLetGoMark);
    // A lost line only makes `kiv emulate` say less about a program killed by a signal.
    static_cast<void>(::write(fd_, line, std::min(end.size, sizeof line)));
  }

 private:
  int fd_;
};

class PreloadedDevice {
 public:
  PreloadedDevice() {
    auto config = read_preload_config([](const char* name) { return std::getenv(name); });
    if (!config) {
      std::fputs(fmt::format("kiv emulated device: {}\n", config.error()).c_str(), stderr);
      std::_Exit(2);
    }
    audit_path_ = config->audit_path;
    hold_record_ = std::make_unique<HoldRecord>(config->hold_record_path);
    device_ = std::make_unique<EmulatedDevice>(config->device_path, config->options);
    for (const auto& [code, fault] : config->failures) {
      device_->fail_request(code, fault.error_number, fault.occurrence);
    }
    for (const auto& [code, result] : config->results) device_->return_from_request(code, result);
    for (const Fault& fault : config->open_failures) {
      device_->fail_open(fault.error_number, fault.occurrence);
    }
    for (const Fault& fault : config->mmap_failures) {
      device_->fail_mmap(fault.error_number, fault.occurrence);
    }
    if (config->icu_answer) device_->answer_icu_with(*config->icu_answer);
    device_->observe_holding([record = hold_record_.get()](bool held) { record->write(held); });
  }

  ~PreloadedDevice() {
    // A forked child has a copy of the device but not its thread: leave it alone.
    if (getpid() != owner_) {
      static_cast<void>(device_.release());
      return;
    }
    if (device_->opens() == 0 && device_->violations().empty()) return;
    const std::string section = audit_section(device_->audit());
    device_.reset();
    std::FILE* file = audit_path_.empty() ? stderr : std::fopen(audit_path_.c_str(), "a");
    if (file == nullptr) {
      std::fputs(
          fmt::format("kiv emulated device: cannot write the audit to {}\n{}", audit_path_, section)
              .c_str(),
          stderr);
      return;
    }
    std::fputs(section.c_str(), file);
    if (file != stderr) std::fclose(file);
  }

  PreloadedDevice(const PreloadedDevice&) = delete;
  PreloadedDevice& operator=(const PreloadedDevice&) = delete;

 private:
  pid_t owner_ = getpid();
  std::string audit_path_;
  std::unique_ptr<HoldRecord> hold_record_;  // outlives the device that reports to it
  std::unique_ptr<EmulatedDevice> device_;
};

// The preloaded library's one device, alive from load to process exit.
const PreloadedDevice preloaded_device;

}  // namespace

}  // namespace kiv::emulator
