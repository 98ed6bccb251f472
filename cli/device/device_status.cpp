// kiv device status: names the device, opens it to look (without the hold) and reads, through the
// driver's mapping of its register window, the HSP registers, the autoloader's busy bit and the
// exchange-block window control registers. It writes nothing: no reset, no configuration, no
// load.
#include "device/device_status.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_failure.hpp"
#include "commands.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/device_list.hpp"
#include "option_types.hpp"
#include "output_file.hpp"
#include "registers.hpp"

namespace kiv::cli {
namespace {

// Written as "format_version" in this command's JSON only; the device list carries a constant of
// its own.
constexpr int kFormatVersion = 1;

struct StatusOptions {
  std::string device;  // empty: the first visible device
  bool json = false;
};

}  // namespace

// Formats values already read and never touches the device, so `kiv devices --status` can reuse it
// for every device it lists.
std::string status_text(const DeviceStatus& status) {
  std::string text = fmt::format("HSP mark register       0x{:04x}  0x{:08x}\n",
                                 driver::registers::kMarkRegister, status.mark);
  text += fmt::format("HSP host sync register  0x{:04x}  0x{:08x}\n",
                      driver::registers::kHostSyncRegister, status.host_sync);
  text += fmt::format("autoloader control      0x{:04x}  0x{:08x}  {}\n",
                      driver::registers::kAutoloaderControl, status.autoloader_control,
                      driver::autoloader_busy(status) ? "busy" : "idle");
  text += "exchange-block window  offset   control\n";
  // The position in window_controls is the window's instance number, and the register offset is
  // computed from it, so the vector's order must stay that of the instances.
  for (std::uint32_t instance = 0; instance < status.window_controls.size(); ++instance) {
    const std::uint32_t control = status.window_controls[instance];
    text += fmt::format("{:>22}  0x{:05x}  0x{:08x}{}\n", instance, driver::xb::address(instance),
                        control, driver::window_parked(control) ? "  parked" : "");
  }
  return text;
}

// Returns only the register members, without version or device name: json_report below merges them
// into its top level, while `kiv devices` nests them under "status".
nlohmann::json status_json(const DeviceStatus& status) {
  nlohmann::json windows = nlohmann::json::array();
  for (std::uint32_t instance = 0; instance < status.window_controls.size(); ++instance) {
    // Each inner pair starts with a string, so the JSON library builds an object from the list
    // rather than an array of arrays.
    windows.push_back({{"instance", instance},
                       {"offset", driver::xb::address(instance)},
                       {"control", status.window_controls[instance]},
                       {"parked", driver::window_parked(status.window_controls[instance])}});
  }
  return {{"hsp", {{"mark", status.mark}, {"host_sync", status.host_sync}}},
          {"autoloader",
           {{"control", status.autoloader_control}, {"busy", driver::autoloader_busy(status)}}},
          {"exchange_block_windows", windows}};
}

std::string device_heading(const std::string& node, const std::optional<std::string>& pci_address) {
  return fmt::format("device {}, {}\n", node,
                     pci_address ? "PCI " + *pci_address : std::string("no PCI address"));
}

namespace {

std::string json_report(const std::string& device, const DeviceStatus& status) {
  // The address starts as null, so the key is present even for a device without a PCI address.
  nlohmann::json report = {
      {"format_version", kFormatVersion}, {"device", device}, {"pci_address", nullptr}};
  if (auto address = driver::device_pci_address(device)) report["pci_address"] = *address;
  // update copies the register members in beside the three keys above; a member of the same name
  // would overwrite one of them, so the names must stay distinct.
  report.update(status_json(status));
  // Paths need not be UTF-8: such bytes are replaced rather than refused.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

void add_device_status_command(CLI::App& device) {
  // Shared with the callback, because the options bound below are filled in during parsing, after
  // this function has returned.
  auto options = std::make_shared<StatusOptions>();
  CLI::App* status = device.add_subcommand(
      "status",
      "Read the HSP registers, the autoloader's busy bit and the exchange-block window controls; "
      "a read is all it does: no reset, no configuration, no load");
  add_device_node_option(*status, options->device);
  status->add_flag("--json", options->json, "Print the registers as one JSON object");
  status->callback([options] {
    // Resolved once, so the read, the error text and the report all name the same node, also when
    // --device was left out.
    const std::string node = device_node(options->device);
    // The read comes before any output: when it fails, the command ends with an error that names
    // the node and prints no partial report.
    const DeviceStatus read = value_or_fail(driver::read_device_status(node), node);
    print(options->json
              ? json_report(node, read)
              : device_heading(node, driver::device_pci_address(node)) + status_text(read));
  });
}

}  // namespace kiv::cli
