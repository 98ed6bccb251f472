// What the values of the commands' options are, as help shows them and as they are read.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace kiv::cli {

// The value names help shows.
inline constexpr const char* kPathValue = "PATH";
inline constexpr const char* kNumberValue = "N";
inline constexpr const char* kNameValue = "NAME";

// The variable that names the device node a command opens when --device does not.
inline constexpr const char* kDeviceVariable = "KIV_DEVICE";

// --device PATH, from KIV_DEVICE when not given: the node of the device a command opens. When
// neither names one, `device` stays empty and the command takes the first visible device
// (device_node()).
void add_device_node_option(CLI::App& command, std::string& device,
                            const std::string& help =
                                "Device node (default: the first visible "
                                "device)");

// `given`, or when it is empty the first visible device's node (/dev/kiv0 on a host without
// KIV_DEVICE_DIR or KIV_VISIBLE_DEVICES); a listing that fails ends the command.
std::string device_node(const std::string& given);

// A whole number from `min` to `max`, decimal or "0x" hex, handed on in decimal: "abc is not a
// number", "0 is not between 1 and 10000000". Help shows no range after the value name.
CLI::Validator number_between(std::uint64_t min, std::uint64_t max);

}  // namespace kiv::cli
