// kiv doctor: checks what a machine needs before the stack can use a KIV device, each check on
// a line of its own with a hint for what is wrong: the device --device names, else every visible
// device, each under a line that names it, then the machine's limits. It opens each device to
// look, beside whoever holds it, and maps its register window only to read it: no hold, no write,
// no reset, no configuration, no load.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_failure.hpp"
#include "commands.hpp"
#include "device/device_status.hpp"
#include "input_files.hpp"
#include "kiv/base/read_file.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/device_list.hpp"
#include "kiv/driver/device_status.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/package/application.hpp"
#include "option_types.hpp"
#include "output_file.hpp"
#include "preload_config.hpp"

namespace kiv::cli {
namespace {

constexpr int kFormatVersion = 2;
constexpr const char* kHugePagesSetting = "/sys/kernel/mm/transparent_hugepage/enabled";
// The setting is one short line; anything longer is not the kernel's.
constexpr std::uint64_t kHugePagesSettingBytes = 4096;

enum class Status { ok, warning, failure };

const char* status_name(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::warning:
      return "warning";
    case Status::failure:
      return "failure";
  }
  return "failure";
}

struct Check {
  std::string name;
  Status status;
  std::string detail;
  std::string hint;  // empty for ok
};

struct DoctorOptions {
  std::string device;  // empty: every visible device
  std::string package;
  bool json = false;
};

std::string group_name(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string user_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// The node under `kiv emulate` is the emulated driver's: it has no file in the file system, or,
// with --devices, a plain file in the run folder.
bool emulated_node(const std::string& path) {
  const char* emulated = std::getenv(emulator::kDeviceVariable);
  const char* folder = std::getenv(emulator::kDeviceDirVariable);
  return (emulated != nullptr && path == emulated) ||
         (folder != nullptr && std::filesystem::path(path).parent_path() == folder);
}

Check node_check(const std::string& path, const struct stat& node, int stat_error) {
  if (stat_error != 0) {
    return {"node", Status::failure, fmt::format("{}: {}", path, std::strerror(stat_error)),
            "is the KIV kernel driver loaded (lsmod, dmesg)? --device names another node"};
  }
  if (!S_ISCHR(node.st_mode)) {
    return {"node", Status::failure, fmt::format("{} is not a character device", path),
            "--device names the KIV device node, such as /dev/kiv0"};
  }
  return {"node", Status::ok, fmt::format("{} is a character device", path), {}};
}

Check access_check(const std::string& path, const struct stat& node) {
  if (::access(path.c_str(), R_OK | W_OK) == 0) {
    return {"access", Status::ok, "this user may open it read-write", {}};
  }
  const int error = errno;
  std::string hint;
  if ((node.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    const std::string group = group_name(node.st_gid);
    hint = fmt::format("members of group {0} may: add this user to {0}, then log in again", group);
  } else {
    hint = fmt::format("only {} may: give a group read-write access to it (a udev rule)",
                       user_name(node.st_uid));
  }
  return {"access", Status::failure,
          fmt::format("this user may not open it read-write: {}", std::strerror(error)), hint};
}

Check open_check(const std::string& path) {
  // A look: the device stays with whoever holds it.
  auto device = driver::Device::open(path, nullptr, driver::OpenFor::look);
  if (!device) {
    return {"open", Status::failure, error_text(device.error()),
            "not a KIV device, or its kernel driver refused it: see dmesg"};
  }
  std::string detail = "it opens and its register window maps; released without a reset";
  if (const auto holder = driver::device_holder(path)) {
    detail += holder->pid > 0
                  ? fmt::format("; held by process {} ({})", holder->pid, holder->program)
                  : std::string("; held by a process this one cannot see");
  }
  return {"open", Status::ok, detail, {}};
}

// The registers of a device nobody holds show no load left half done (the same look the device
// plugin's health check takes).
Check state_check(const std::string& path) {
  const auto status = driver::read_device_status(path);
  if (!status) {
    return {"state", Status::failure, error_text(status.error()),
            "its register window does not read: see dmesg"};
  }
  const bool held = driver::device_holder(path).has_value();
  if (const auto stuck = driver::stuck_state(*status, held)) {
    return {"state", Status::failure, fmt::format("nobody holds it, yet {}", *stuck),
            "a program ended while it loaded the device: kiv device init resets it"};
  }
  return {"state", Status::ok, held ? "at work for its holder" : "idle", {}};
}

// What a session of the package maps and fills at once: its arena, in whole system pages.
std::expected<std::uint64_t, driver::DriverError> arena_bytes(
    const package::Application& application) {
  const std::uint64_t size = KIV_TRY(driver::HostSession::arena_bytes(application.host_exchange));
  const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (size > std::numeric_limits<std::uint64_t>::max() - (page_size - 1)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return (size + page_size - 1) / page_size * page_size;
}

// A session maps its host pages in one arena filled at once: it needs that much memory, and
// that much address space under the process's limit.
Check host_memory_check(const std::string& package_path,
                        const std::optional<package::Application>& application) {
  if (!application) {
    return {"host memory",
            Status::ok,
            "--package compares a session's host pages with this machine's memory",
            {}};
  }
  const auto needed = arena_bytes(*application);
  const auto fits = needed
                        ? driver::HostSession::check_arena_fits(*needed)
                        : std::expected<void, driver::DriverError>(std::unexpected(needed.error()));
  if (!fits) {
    return {"host memory", Status::failure,
            fmt::format("a session of {}: {}", package_path, error_text(fits.error())),
            "the package's host pages do not fit in this machine's memory or address space"};
  }
  return {"host memory",
          Status::ok,
          fmt::format("a session of {} maps {} bytes of host pages", package_path, *needed),
          {}};
}

// kiv locks no memory: its host pages are pinned by the kernel driver when they are attached,
// which some drivers count against this limit. Only advice, then: never a failure.
Check locked_memory_check(const std::string& package_path,
                          const std::optional<package::Application>& application) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    return {"locked memory", Status::warning,
            fmt::format("cannot read the limit: {}", std::strerror(errno)),
            "check the process's resource limits"};
  }
  const std::string limit_text = limit.rlim_cur == RLIM_INFINITY
                                     ? std::string("unlimited")
                                     : fmt::format("{} bytes", limit.rlim_cur);
  const auto pinned = application ? arena_bytes(*application)
                                  : std::expected<std::uint64_t, driver::DriverError>(0);
  if (!application || !pinned) {
    return {"locked memory", Status::ok, fmt::format("limit {}", limit_text), {}};
  }
  const std::string detail =
      fmt::format("limit {}, a session of {} pins {} bytes", limit_text, package_path, *pinned);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < *pinned) {
    return {"locked memory", Status::warning, detail,
            "kiv locks no memory; should the kernel driver refuse to attach the pages, raise the "
            "limit: ulimit -l, or memlock in /etc/security/limits.conf"};
  }
  return {"locked memory", Status::ok, detail, {}};
}

Check huge_pages_check() {
  auto setting = base::read_file(kHugePagesSetting, kHugePagesSettingBytes);
  if (!setting) {
    return {"transparent huge pages", Status::warning,
            fmt::format("{}: {}", kHugePagesSetting, setting.error().message()),
            "a kernel without them pins host pages in base pages"};
  }
  const std::string text(setting->begin(), setting->end());
  if (text.find("[never]") != std::string::npos) {
    return {
        "transparent huge pages", Status::warning, "never",
        fmt::format("large host pages pin faster with them: echo madvise > {}", kHugePagesSetting)};
  }
  const auto open = text.find('[');
  const auto close = text.find(']', open);
  const std::string mode = open != std::string::npos && close != std::string::npos
                               ? text.substr(open + 1, close - open - 1)
                               : std::string("enabled");
  return {"transparent huge pages", Status::ok, mode, {}};
}

Check emulation_check(const std::string& path) {
  if (emulated_node(path)) {
    return {"emulated device", Status::ok, fmt::format("yes: {} is emulated", path), {}};
  }
  return {"emulated device", Status::ok, "no", {}};
}

// The checks of one device.
struct DeviceChecks {
  std::string node;
  std::optional<std::string> pci_address;
  std::vector<Check> checks;
};

DeviceChecks check_device(const std::string& path) {
  DeviceChecks device{path, driver::device_pci_address(path), {}};
  std::vector<Check>& checks = device.checks;
  if (emulated_node(path)) {
    checks.push_back({"node", Status::ok, fmt::format("{} is the emulated node", path), {}});
  } else {
    struct stat node {};
    const int stat_error = ::stat(path.c_str(), &node) == 0 ? 0 : errno;
    checks.push_back(node_check(path, node, stat_error));
    // Without a node there is nothing to open.
    if (checks.back().status == Status::ok) checks.push_back(access_check(path, node));
  }
  if (checks.back().status == Status::ok) checks.push_back(open_check(path));
  if (checks.back().status == Status::ok) checks.push_back(state_check(path));
  checks.push_back(emulation_check(path));
  return device;
}

// The nodes to check: the one --device or KIV_DEVICE names, else every visible device, else the
// node a command would open (whose checks then say what is missing).
std::vector<std::string> nodes_to_check(const DoctorOptions& options) {
  if (!options.device.empty()) return {options.device};
  std::vector<std::string> nodes;
  for (const driver::ListedDevice& device : value_or_fail(driver::list_devices())) {
    nodes.push_back(device.node);
  }
  if (nodes.empty()) nodes.push_back(device_node({}));
  return nodes;
}

std::string check_lines(const std::vector<Check>& checks) {
  std::string text;
  for (const Check& check : checks) {
    text += fmt::format("{:<8} {}: {}\n", status_name(check.status), check.name, check.detail);
    if (!check.hint.empty()) text += fmt::format("{:<8} hint: {}\n", "", check.hint);
  }
  return text;
}

std::string text_report(const std::vector<DeviceChecks>& devices,
                        const std::vector<Check>& machine) {
  std::string text;
  for (const DeviceChecks& device : devices) {
    text += device_heading(device.node, device.pci_address) + check_lines(device.checks);
  }
  return text + check_lines(machine);
}

nlohmann::json check_list(const std::vector<Check>& checks) {
  nlohmann::json list = nlohmann::json::array();
  for (const Check& check : checks) {
    nlohmann::json entry = {
        {"name", check.name}, {"status", status_name(check.status)}, {"detail", check.detail}};
    if (!check.hint.empty()) entry["hint"] = check.hint;
    list.push_back(std::move(entry));
  }
  return list;
}

std::string json_report(const std::vector<DeviceChecks>& devices, const std::vector<Check>& machine,
                        bool failed) {
  nlohmann::json list = nlohmann::json::array();
  for (const DeviceChecks& device : devices) {
    list.push_back({{"device", device.node},
                    {"pci_address", device.pci_address ? nlohmann::json(*device.pci_address)
                                                       : nlohmann::json(nullptr)},
                    {"checks", check_list(device.checks)}});
  }
  const nlohmann::json report = {{"format_version", kFormatVersion},
                                 {"ok", !failed},
                                 {"devices", list},
                                 {"checks", check_list(machine)}};
  // Paths need not be UTF-8: such bytes are replaced rather than refused.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool any_failed(const std::vector<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const Check& check) { return check.status == Status::failure; });
}

void run_doctor(const DoctorOptions& options) {
  std::optional<package::Application> application;
  if (!options.package.empty()) {
    application = read_package(options.package);
  }
  std::vector<DeviceChecks> devices;
  for (const std::string& node : nodes_to_check(options)) devices.push_back(check_device(node));
  const std::vector<Check> machine = {host_memory_check(options.package, application),
                                      locked_memory_check(options.package, application),
                                      huge_pages_check()};
  bool failed = any_failed(machine);
  for (const DeviceChecks& device : devices) failed = failed || any_failed(device.checks);
  print(options.json ? json_report(devices, machine, failed) : text_report(devices, machine));
  if (failed) throw Exit{kExitFailure};
}

}  // namespace

void add_doctor_command(CLI::App& app) {
  auto options = std::make_shared<DoctorOptions>();
  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "Check the device node (--device's, else every visible device's), this user's access, the "
      "memory a session's host pages take, the locked-memory limit and huge pages; opens each "
      "device to look, without holding, resetting, configuring or loading it");
  add_device_node_option(*doctor, options->device, "Device node (default: every visible device)");
  doctor
      ->add_option("--package", options->package,
                   "Application package whose session's host pages to compare with the "
                   "machine's memory and the locked-memory limit")
      ->type_name(kPathValue);
  doctor->add_flag("--json", options->json, "Print the checks as one JSON object");
  doctor->callback([options] { run_doctor(*options); });
}

}  // namespace kiv::cli
