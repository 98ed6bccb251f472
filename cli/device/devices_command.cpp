// kiv devices: the host's visible devices, one line each (index, node, PCI address, holder), and
// with --status each one's registers as kiv device status reads them. It only looks: no device is
// held, none is written. No device is an empty list, exit status 0, with a hint on standard
// error.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_failure.hpp"
#include "commands.hpp"
#include "device/device_status.hpp"
#include "kiv/driver/device_list.hpp"
#include "kiv/log/log.hpp"
#include "output_file.hpp"

namespace kiv::cli {
namespace {

// Versions the device list's JSON, separately from the report of `kiv device status`.
constexpr int kFormatVersion = 1;

struct DevicesOptions {
  bool json = false;
  bool status = false;
};

// A device with what --status read of it, or why that failed.
struct Shown {
  driver::ListedDevice device;
  // Two layers give three states: an empty optional means --status was not asked for, an optional
  // holding an error means the read failed, and otherwise it holds the registers.
  std::optional<std::expected<DeviceStatus, driver::DriverError>> status;
};

// The order of the tests matters: no holder gives "-", a pid of zero or less means a holder whose
// process is not visible here, and a missing program name leaves just the number. Pid 412 running
// "train" gives "process 412 (train)".
std::string holder_text(const std::optional<driver::DeviceHolder>& holder) {
  if (!holder) return "-";
  if (holder->pid <= 0) return "a process this one cannot see";
  if (holder->program.empty()) return fmt::format("process {}", holder->pid);
  return fmt::format("process {} ({})", holder->pid, holder->program);
}

std::string text_report(const std::vector<Shown>& shown) {
  // Starts at the length of the heading "node" and grows to the longest path: with /dev/kiv0 and
  // /dev/kiv10 it becomes 10. The heading and the rows share it, which keeps the columns in line.
  std::size_t node_width = 4;
  for (const Shown& entry : shown) node_width = std::max(node_width, entry.device.node.size());
  std::string text = fmt::format("{:<5}  {:<{}}  {:<12}  {}\n", "index", "node", node_width,
                                 "PCI address", "held by");
  for (const Shown& entry : shown) {
    const driver::ListedDevice& device = entry.device;
    text += fmt::format("{:<5}  {:<{}}  {:<12}  {}\n", device.index, device.node, node_width,
                        device.pci_address.value_or("-"), holder_text(device.holder));
  }
  // A second pass, so the table stays in one piece and the register blocks follow it.
  for (const Shown& entry : shown) {
    if (!entry.status) continue;
    text += "\n" + device_heading(entry.device.node, entry.device.pci_address);
    // One dereference reaches the expected, which tests true when the read worked; the second
    // reaches the registers. A failed read becomes a line in that device's block.
    text += *entry.status ? status_text(**entry.status)
                          : fmt::format("status: {}\n", error_text(entry.status->error()));
  }
  return text;
}

std::string json_report(const std::string& folder, const std::vector<Shown>& shown) {
  nlohmann::json devices = nlohmann::json::array();
  for (const Shown& entry : shown) {
    const driver::ListedDevice& device = entry.device;
    // Both optional values start as null, so every entry has the same four keys whatever is known
    // about the device.
    nlohmann::json item = {{"index", device.index},
                           {"node", device.node},
                           {"pci_address", nullptr},
                           {"holder", nullptr}};
    if (device.pci_address) item["pci_address"] = *device.pci_address;
    if (device.holder) {
      item["holder"] = {{"pid", device.holder->pid}, {"program", device.holder->program}};
    }
    // At most one of "status" and "status_error" appears, and neither without --status, so a
    // reader can tell a failed read from one not asked for.
    if (entry.status && *entry.status) item["status"] = status_json(**entry.status);
    if (entry.status && !*entry.status) item["status_error"] = error_text(entry.status->error());
    devices.push_back(std::move(item));
  }
  const nlohmann::json report = {
      {"format_version", kFormatVersion}, {"device_dir", folder}, {"devices", devices}};
  // Paths need not be UTF-8: such bytes are replaced rather than refused.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// What a person can do when no device is listed.
std::string no_device_hint(const std::string& folder) {
  // Only the variable's presence is tested, not its value.
  if (std::getenv(driver::kVisibleDevicesVariable) != nullptr) {
    return fmt::format("{} lets no device through", driver::kVisibleDevicesVariable);
  }
  return fmt::format(
      "no node kivN in {} ({} names another folder): is the kernel driver loaded? "
      "`kiv emulate --devices N` runs a program against emulated devices",
      folder, driver::kDeviceDirVariable);
}

void run_devices(const DevicesOptions& options) {
  // A listing that fails ends the command here; an empty list is a valid result and goes on to the
  // report.
  const std::vector<driver::ListedDevice> listed = value_or_fail(driver::list_devices());
  const char* variable = std::getenv(driver::kDeviceDirVariable);
  // Used for the hint and the JSON's "device_dir" only; list_devices takes no folder from here.
  const std::string folder = variable != nullptr ? variable : driver::kDefaultDeviceDir;
  std::vector<Shown> shown;
  for (const driver::ListedDevice& device : listed) {
    // The result is stored unchecked, so one device that cannot be read does not keep the others
    // from being shown.
    shown.push_back({device, options.status ? std::optional(driver::read_device_status(device.node))
                                            : std::nullopt});
  }
  // The hint does not replace the report: with no device, the text is still the heading line and
  // the JSON still has an empty "devices" array.
  if (listed.empty()) log::warn("kiv", "no KIV device", log::field("hint", no_device_hint(folder)));
  print(options.json ? json_report(folder, shown) : text_report(shown));
}

}  // namespace

void add_devices_command(CLI::App& app) {
  // The flags bound below write into this object during parsing; the callback's copy of the
  // pointer keeps it alive until then.
  auto options = std::make_shared<DevicesOptions>();
  CLI::App* devices = app.add_subcommand(
      "devices",
      "List the visible KIV devices (KIV_DEVICE_DIR, KIV_VISIBLE_DEVICES): index, node, PCI "
      "address and the process that holds each; only looks, holds and writes nothing");
  devices->add_flag("--json", options->json, "Print the list as one JSON object");
  devices->add_flag("--status", options->status,
                    "Read each device's registers as kiv device status does");
  devices->callback([options] { run_devices(*options); });
}

}  // namespace kiv::cli
