// Messages exchanged with the ICU, the device's on-board control unit, through the mailbox.
#pragma once

#include <array>
#include <cstdint>

namespace kiv::driver {

// Five 32-bit words in host byte order. Word 0 is the header; its upper 16 bits identify the
// message and are echoed by the ICU in its response.
struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};

  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};
static_assert(sizeof(MailboxMessage) == 20);

// Resets the device; a valid response echoes 0x4078 in the upper half of word 0.
inline constexpr MailboxMessage kIcuResetRequest{{0x4078020E, 0, 0, 0, 0}};

}  // namespace kiv::driver
