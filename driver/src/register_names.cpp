/*
 * Turns a register offset into the role name written to the trace, by a switch over single
 * registers and a search of the exchange windows.
 */
#include "register_names.hpp"

#include <fmt/format.h>

#include "registers.hpp"

namespace kiv::driver {

std::string register_name(std::uint32_t offset) {
  switch (offset) {
    case registers::kCcsr:
      return "ccsr";
    case registers::kAutoloaderControl:
      return "autoloader control";
    case registers::kAutoloaderZone:
      return "autoloader zone";
    case registers::kAutoloaderData:
      return "autoloader data";
    case registers::kMarkRegister:
      return "hsp mark";
    case registers::kHostSyncRegister:
      return "host sync";
    case registers::kStreamingConfig:
      return "streaming config";
    default:
      break;
  }
  // Window offsets are computed, not listed: 0x6004 is 0x5404 + 3 * 0x400, window 3.
  for (std::uint32_t instance = 0; instance < xb::kInstances; ++instance) {
    if (xb::address(instance) == offset) return fmt::format("xb window {} control", instance);
  }
  // The trace omits its register field for an empty name.
  return {};
}

}  // namespace kiv::driver
