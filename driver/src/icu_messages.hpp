// The messages the driver sends the ICU through the mailbox.
#pragma once

#include "kiv/driver/mailbox.hpp"

namespace kiv::driver {

// Resets the device; a valid response echoes 0x4078 in the upper half of word 0.
inline constexpr MailboxMessage kIcuResetRequest{{0x4078020E, 0, 0, 0, 0}};

}  // namespace kiv::driver
