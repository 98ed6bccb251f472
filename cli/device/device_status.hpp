// kiv device status: what a device shows without a change of state, also read per device by
// kiv devices --status.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "kiv/driver/device_status.hpp"

namespace kiv::cli {

using driver::DeviceStatus;

// The registers as lines of text, and as the JSON object's members "hsp", "autoloader" and
// "exchange_block_windows".
std::string status_text(const DeviceStatus& status);
nlohmann::json status_json(const DeviceStatus& status);

// "device /dev/kiv0, PCI 0000:17:00.0" (or "no PCI address"): the line that names the device a
// command looked at.
std::string device_heading(const std::string& node, const std::optional<std::string>& pci_address);

// Adds `status` to the device command group.
void add_device_status_command(CLI::App& device);

}  // namespace kiv::cli
