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

// The node a device command opens when neither --device nor KIV_DEVICE names one.
inline constexpr const char* kDefaultDeviceNode = "/dev/kiv0";

// --device PATH, from KIV_DEVICE when not given, /dev/kiv0 when neither is: the node of the device
// a command opens.
void add_device_node_option(CLI::App& command, std::string& device);

// A whole number from `min` to `max`, decimal or "0x" hex, handed on in decimal: "abc is not a
// number", "0 is not between 1 and 10000000". Help shows no range after the value name.
CLI::Validator number_between(std::uint64_t min, std::uint64_t max);

}  // namespace kiv::cli
