// The emulated devices as an LD_PRELOAD library for unmodified programs: one device, or several,
// configured by environment variables (see preload_config.hpp), whose audits are appended to
// the file named by KIV_EMULATE_AUDIT (standard error if unset) when the process exits. A
// process that dies by a signal writes no audit; the hold record (KIV_EMULATE_HOLD_RECORD) still
// tells whether it held a device when it died.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "interception.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "preload_config.hpp"

namespace kiv::emulator {

namespace {

// `device` names the device among several ("kiv1"), empty for the one device.
std::string audit_section(const Audit& audit, const std::string& device) {
  const std::string heading =
      fmt::format("{} {}{}{}", kAuditHeading, getpid(), device.empty() ? "" : ", ", device);
  std::string text = fmt::format("{}:{}\n", heading, audit.clean() ? " clean" : "");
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

// Makes the device `config` describes, with its faults.
std::unique_ptr<EmulatedDevice> make_device(const DeviceConfig& config) {
  auto device = std::make_unique<EmulatedDevice>(config.path, config.options);
  for (const auto& [code, fault] : config.failures) {
    device->fail_request(code, fault.error_number, fault.occurrence);
  }
  for (const auto& [code, result] : config.results) device->return_from_request(code, result);
  for (const Fault& fault : config.open_failures) {
    device->fail_open(fault.error_number, fault.occurrence);
  }
  for (const Fault& fault : config.mmap_failures) {
    device->fail_mmap(fault.error_number, fault.occurrence);
  }
  if (config.icu_answer) device->answer_icu_with(*config.icu_answer);
  return device;
}

class PreloadedDevices {
 public:
  PreloadedDevices() {
    auto config = read_preload_config([](const char* name) { return std::getenv(name); });
    if (!config) {
      std::fputs(fmt::format("kiv emulated device: {}\n", config.error()).c_str(), stderr);
      std::_Exit(2);
    }
    audit_path_ = config->audit_path;
    numbered_ = config->numbered;
    hold_record_ = std::make_unique<HoldRecord>(config->hold_record_path);
    for (const DeviceConfig& device : config->devices) {
      devices_.push_back(make_device(device));
      // The process holds while it holds any of the devices.
      devices_.back()->observe_holding([this](bool held) {
        const int before = held_.fetch_add(held ? 1 : -1);
        if (before == (held ? 0 : 1)) hold_record_->write(held);
      });
    }
  }

  ~PreloadedDevices() {
    // A forked child has a copy of the devices but not their threads: leave them alone.
    if (getpid() != owner_) {
      for (auto& device : devices_) static_cast<void>(device.release());
      return;
    }
    std::string sections;
    for (std::size_t index = 0; index < devices_.size(); ++index) {
      std::unique_ptr<EmulatedDevice>& device = devices_[index];
      if (device->opens() == 0 && device->violations().empty()) continue;
      sections += audit_section(device->audit(), numbered_ ? fmt::format("kiv{}", index) : "");
      device.reset();
    }
    devices_.clear();
    if (sections.empty()) return;
    std::FILE* file = audit_path_.empty() ? stderr : std::fopen(audit_path_.c_str(), "a");
    if (file == nullptr) {
      std::fputs(fmt::format("kiv emulated device: cannot write the audit to {}\n{}", audit_path_,
                             sections)
                     .c_str(),
                 stderr);
      return;
    }
    std::fputs(sections.c_str(), file);
    if (file != stderr) std::fclose(file);
  }

  PreloadedDevices(const PreloadedDevices&) = delete;
  PreloadedDevices& operator=(const PreloadedDevices&) = delete;

 private:
  pid_t owner_ = getpid();
  std::string audit_path_;
  bool numbered_ = false;
  std::unique_ptr<HoldRecord> hold_record_;  // outlives the devices that report to it
  std::atomic<int> held_{0};                 // devices the process holds
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
};

// The preloaded library's devices, alive from load to process exit.
const PreloadedDevices preloaded_devices;

}  // namespace

}  // namespace kiv::emulator
