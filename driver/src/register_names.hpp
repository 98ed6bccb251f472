// The roles of the registers the driver names, as the register trace writes them.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::driver {

// The role of the register at `offset` ("hsp mark", "xb window 3 control"...), or empty for one
// the driver does not name.
std::string register_name(std::uint32_t offset);

}  // namespace kiv::driver
