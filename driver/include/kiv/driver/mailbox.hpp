// A message exchanged with the ICU, the device's on-board control unit, through the mailbox
// (Device::mailbox).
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

}  // namespace kiv::driver
