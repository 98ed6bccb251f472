// kiv device status: what a device shows without a change of state.
#pragma once

#include <CLI/CLI.hpp>

namespace kiv::cli {

// Adds `status` to the device command group.
void add_device_status_command(CLI::App& device);

}  // namespace kiv::cli
