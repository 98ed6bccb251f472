// kiv device status: opens the device and reads, through the driver's mapping of its register
// window, the HSP registers, the autoloader's busy bit and the exchange-block window control
// registers. It writes nothing: no reset, no configuration, no load.
#include "device_status.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_failure.hpp"
#include "commands.hpp"
#include "kiv/driver/device.hpp"
#include "option_types.hpp"
#include "output_file.hpp"
#include "registers.hpp"

namespace kiv::cli {
namespace {

// Written to the JSON report only; the text report carries no version.
constexpr int kFormatVersion = 1;

struct StatusOptions {
  std::string device = kDefaultDeviceNode;
  bool json = false;
};

struct Status {
  std::uint32_t mark = 0;       // the mark register
  std::uint32_t host_sync = 0;  // the host sync register
  std::uint32_t autoloader_control = 0;
  std::vector<std::uint32_t> window_controls;  // one per exchange-block window
};

// Reads the registers one after another, so on a device that is running the values need not belong
// to one moment. The first read that fails ends the command, so no partly filled Status reaches a
// report.
Status read_status(const StatusOptions& options) {
  const driver::Device device = value_or_fail(driver::Device::open(options.device), options.device);
  device.trace_operation("status");
  const auto read = [&](std::uint32_t offset) {
    return value_or_fail(device.read_config(offset), options.device);
  };
  // Members of a braced initializer are evaluated in order, so the device sees the mark read
  // first, then host sync, then the autoloader control.
  Status status{.mark = read(driver::registers::kMarkRegister),
                .host_sync = read(driver::registers::kHostSyncRegister),
                .autoloader_control = read(driver::registers::kAutoloaderControl),
                .window_controls = {}};
  // Windows are appended in instance order from 0, so an index into window_controls is the
  // instance number; both reports rely on that to work out each window's offset again.
  for (std::uint32_t instance = 0; instance < driver::xb::kInstances; ++instance) {
    status.window_controls.push_back(read(driver::xb::address(instance)));
  }
  return status;
}

bool autoloader_busy(const Status& status) {
  return (status.autoloader_control & driver::registers::kAutoloaderBusy) != 0;
}

// Compares the whole control word with the one built for the parked request id, so a word that
// differs in any single bit does not count as parked.
bool parked(std::uint32_t control) {
  return control == driver::xb::control(driver::xb::kParkedRequestId);
}

std::string text_report(const Status& status) {
  std::string text = fmt::format("HSP mark register       0x{:04x}  0x{:08x}\n",
                                 driver::registers::kMarkRegister, status.mark);
  text += fmt::format("HSP host sync register  0x{:04x}  0x{:08x}\n",
                      driver::registers::kHostSyncRegister, status.host_sync);
  text += fmt::format("autoloader control      0x{:04x}  0x{:08x}  {}\n",
                      driver::registers::kAutoloaderControl, status.autoloader_control,
                      autoloader_busy(status) ? "busy" : "idle");
  text += "exchange-block window  offset   control\n";
  for (std::uint32_t instance = 0; instance < status.window_controls.size(); ++instance) {
    const std::uint32_t control = status.window_controls[instance];
    // The instance is right-aligned in 22 columns and followed by two spaces, so offsets start 24
    // characters in, level with the offsets of the register lines above. A control of 0x1f prints
    // as 0x0000001f.
    text += fmt::format("{:>22}  0x{:05x}  0x{:08x}{}\n", instance, driver::xb::address(instance),
                        control, parked(control) ? "  parked" : "");
  }
  return text;
}

std::string json_report(const std::string& device, const Status& status) {
  nlohmann::json windows = nlohmann::json::array();
  for (std::uint32_t instance = 0; instance < status.window_controls.size(); ++instance) {
    windows.push_back({{"instance", instance},
                       {"offset", driver::xb::address(instance)},
                       {"control", status.window_controls[instance]},
                       {"parked", parked(status.window_controls[instance])}});
  }
  // Registers go out as plain JSON numbers, so a mark of 0x10 appears as 16, not as hex text. The
  // json type keeps its keys sorted, so the output starts with "autoloader" whatever the order
  // here.
  const nlohmann::json report = {
      {"format_version", kFormatVersion},
      {"device", device},
      {"hsp", {{"mark", status.mark}, {"host_sync", status.host_sync}}},
      {"autoloader", {{"control", status.autoloader_control}, {"busy", autoloader_busy(status)}}},
      {"exchange_block_windows", windows}};
  // Paths need not be UTF-8: such bytes are replaced rather than refused.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

void add_device_status_command(CLI::App& device) {
  // The parser writes into these options and the callback reads them later, so the callback's copy
  // of the pointer keeps them alive once this function has returned.
  auto options = std::make_shared<StatusOptions>();
  CLI::App* status = device.add_subcommand(
      "status",
      "Read the HSP registers, the autoloader's busy bit and the exchange-block window controls; "
      "a read is all it does: no reset, no configuration, no load");
  add_device_node_option(*status, options->device);
  status->add_flag("--json", options->json, "Print the registers as one JSON object");
  status->callback([options] {
    // Every register is read before anything is printed, so a failed read leaves no partial report
    // on the output.
    const Status read = read_status(*options);
    print(options->json ? json_report(options->device, read) : text_report(read));
  });
}

}  // namespace kiv::cli
