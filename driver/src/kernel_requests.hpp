// The requests the KIV kernel driver answers on a device node, and their argument records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/driver/mailbox.hpp"

namespace kiv::driver::requests {

// Linux ioctl encoding: direction in bits 31..30, argument size in bits 29..16, type in
// bits 15..8, number in bits 7..0. Every KIV request has type 0xED.
enum class Direction : unsigned long { none = 0, write = 1, read = 2, read_write = 3 };

constexpr unsigned long encode(Direction direction, unsigned long size, unsigned long number) {
  return (static_cast<unsigned long>(direction) << 30) | (size << 16) | (0xEDul << 8) | number;
}

// The size fields are the kernel driver's own and do not match the records passed with
// some requests; the codes are used as they are.
inline constexpr unsigned long kAttachKiv = encode(Direction::read_write, 8, 0x0A);
inline constexpr unsigned long kAttachHostBuffer = encode(Direction::read_write, 8, 0x0B);
inline constexpr unsigned long kDetachHostBuffer = encode(Direction::read_write, 8, 0x0C);
inline constexpr unsigned long kSetKivId = encode(Direction::read_write, 8, 0x0E);
inline constexpr unsigned long kDetachAllHostBuffers = encode(Direction::none, 0, 0x12);
inline constexpr unsigned long kMailboxTransaction = encode(Direction::read_write, 8, 0x1F);
inline constexpr unsigned long kStopMonitoring = encode(Direction::none, 0, 0x22);
inline constexpr unsigned long kStartMonitoring = encode(Direction::none, 0, 0x23);
inline constexpr unsigned long kAccumulateErrors = encode(Direction::none, 0, 0x24);
inline constexpr unsigned long kNotifyReset = encode(Direction::write, 4, 0x2D);
inline constexpr unsigned long kSetSecondaryKivId = encode(Direction::write, 8, 0x2F);

}  // namespace kiv::driver::requests

namespace kiv::driver {

// Argument of the attach-host-buffer request.
struct AttachBufferData {
  std::uint32_t index;    // buffer index chosen by the caller
  std::uint32_t size;     // bytes
  std::uint64_t address;  // user-space address of the first byte
};
static_assert(sizeof(AttachBufferData) == 16);
static_assert(offsetof(AttachBufferData, index) == 0);
static_assert(offsetof(AttachBufferData, size) == 4);
static_assert(offsetof(AttachBufferData, address) == 8);

// Argument of the mailbox request: the kernel driver delivers `sent` to the ICU and writes
// the ICU's answer into `received`.
struct MailboxArgument {
  const MailboxMessage* sent;
  MailboxMessage* received;
};
static_assert(sizeof(MailboxArgument) == 16);
static_assert(offsetof(MailboxArgument, sent) == 0);
static_assert(offsetof(MailboxArgument, received) == 8);

}  // namespace kiv::driver
