// The kiv program's command groups. Each group adds its subcommands to the program; a
// subcommand fails as command_failure.hpp says.
#pragma once

#include <CLI/CLI.hpp>

namespace kiv::cli {

void add_package_commands(CLI::App& app);     // kiv package show|validate|tile-image|build
void add_config_commands(CLI::App& app);      // kiv config show
void add_device_commands(CLI::App& app);      // kiv device init|status
void add_devices_command(CLI::App& app);      // kiv devices
void add_bootloader_commands(CLI::App& app);  // kiv bootloader inspect
void add_load_command(CLI::App& app);         // kiv load
void add_emulate_command(CLI::App& app);      // kiv emulate
void add_run_command(CLI::App& app);          // kiv run
void add_version_command(CLI::App& app);      // kiv --version, kiv version
void add_doctor_command(CLI::App& app);       // kiv doctor
void add_trace_commands(CLI::App& app);       // kiv trace show|diff

}  // namespace kiv::cli
