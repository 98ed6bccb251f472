// The kernel driver's request codes and argument records, as the emulated driver reads them.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace kiv::emulator {

inline constexpr unsigned long kAttachDevice = 0xC008ED0A;
inline constexpr unsigned long kSetDeviceId = 0xC008ED0E;
inline constexpr unsigned long kAttachBuffer = 0xC008ED0B;
inline constexpr unsigned long kDetachBuffer = 0xC008ED0C;
inline constexpr unsigned long kDetachAllBuffers = 0x0000ED12;
inline constexpr unsigned long kMailbox = 0xC008ED1F;
inline constexpr unsigned long kStopMonitoring = 0x0000ED22;
inline constexpr unsigned long kStartMonitoring = 0x0000ED23;
inline constexpr unsigned long kAccumulateErrors = 0x0000ED24;
inline constexpr unsigned long kNotifyReset = 0x4004ED2D;
inline constexpr unsigned long kSetSecondaryId = 0x4008ED2F;

// Whether `code` is one of the requests above.
constexpr bool is_driver_request(unsigned long code) {
  // A request code added above must be added to this list too, or it is not recognised here.
  for (unsigned long known :
       {kAttachDevice, kSetDeviceId, kAttachBuffer, kDetachBuffer, kDetachAllBuffers, kMailbox,
        kStopMonitoring, kStartMonitoring, kAccumulateErrors, kNotifyReset, kSetSecondaryId}) {
    // Compares the whole value: where long has 64 bits, 0xC008ED0A sign-extended through an int
    // becomes 0xFFFFFFFFC008ED0A and matches nothing.
    if (code == known) return true;
  }
  return false;
}

struct AttachBufferRecord {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};
// 4 + 4 + 8 bytes without padding: the two 32-bit fields together keep the address aligned to
// eight.
static_assert(sizeof(AttachBufferRecord) == 16);

struct MailboxRecord {
  std::uint64_t sent;
  std::uint64_t received;
};
static_assert(sizeof(MailboxRecord) == 16);

struct MailboxWords {
  std::uint32_t words[5];
};
// Five words of four bytes; a 64-bit member here would raise the alignment to eight and pad the
// record to 24.
static_assert(sizeof(MailboxWords) == 20);

inline constexpr std::uint32_t kIcuResetHeader = 0x4078020E;

}  // namespace kiv::emulator
