// The emulated kernel driver reads the requests from its own table (driver_requests.hpp), kept
// apart from the driver's (driver/src/kernel_requests.hpp) on purpose. Both must still name the
// same codes and records: a typo in either shows here instead of as a refused request.
#include "driver_requests.hpp"

#include <cstddef>
#include <string_view>

#include <gtest/gtest.h>

#include "icu_messages.hpp"
#include "kernel_requests.hpp"

namespace kiv::emulator {
namespace {

namespace requests = driver::requests;

TEST(DriverRequests, CodesMatchTheDriversTable) {
  // Each row sets the driver's constant beside the emulator's for one request; the text only
  // labels a failure. A request added to both tables needs a row here to be compared.
  const struct {
    std::string_view request;
    unsigned long driver;
    unsigned long emulator;
  } cases[] = {
      {"attach", requests::kAttachKiv, kAttachDevice},
      {"set id", requests::kSetKivId, kSetDeviceId},
      {"attach host buffer", requests::kAttachHostBuffer, kAttachBuffer},
      {"detach host buffer", requests::kDetachHostBuffer, kDetachBuffer},
      {"detach all host buffers", requests::kDetachAllHostBuffers, kDetachAllBuffers},
      {"mailbox", requests::kMailboxTransaction, kMailbox},
      {"stop monitoring", requests::kStopMonitoring, kStopMonitoring},
      {"start monitoring", requests::kStartMonitoring, kStartMonitoring},
      {"accumulate errors", requests::kAccumulateErrors, kAccumulateErrors},
      {"notify reset", requests::kNotifyReset, kNotifyReset},
      {"set secondary id", requests::kSetSecondaryKivId, kSetSecondaryId},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.emulator, c.driver) << c.request;
    // Equal codes are not enough: the emulator must also recognise the code as a driver request.
    EXPECT_TRUE(is_driver_request(c.driver)) << c.request;
  }
}

// Where a field lies in its record, in bytes.
struct Layout {
  // Two records agree on a field when both its offset and its size agree; a field of the same size
  // in another place would be read from the wrong bytes.
  std::size_t offset;
  std::size_t size;
};

// Measures the distance between a real object and its member, because offsetof takes a member's
// name and not a pointer to member. The size comes from the member's type, so for an array it
// covers all elements.
template <typename Record, typename Field>
Layout layout(Field Record::*field) {
  const Record record{};
  const auto* base = reinterpret_cast<const std::byte*>(&record);
  const auto* at = reinterpret_cast<const std::byte*>(&(record.*field));
  return {static_cast<std::size_t>(at - base), sizeof(Field)};
}

// The offset is always 0, so for a whole record only the size is really compared.
template <typename Record>
Layout whole() {
  return {0, sizeof(Record)};
}

TEST(DriverRequests, ArgumentRecordsMatchTheDriversLayout) {
  // The rows for whole records catch what the field rows cannot: an additional field or different
  // padding at the end changes the size and leaves the other offsets alone.
  const struct {
    std::string_view field;
    Layout driver;
    Layout emulator;
  } cases[] = {
      {"attach buffer record", whole<driver::AttachBufferData>(), whole<AttachBufferRecord>()},
      {"attach buffer index", layout(&driver::AttachBufferData::index),
       layout(&AttachBufferRecord::index)},
      {"attach buffer size", layout(&driver::AttachBufferData::size),
       layout(&AttachBufferRecord::size)},
      {"attach buffer address", layout(&driver::AttachBufferData::address),
       layout(&AttachBufferRecord::address)},
      {"mailbox record", whole<driver::MailboxArgument>(), whole<MailboxRecord>()},
      {"mailbox sent", layout(&driver::MailboxArgument::sent), layout(&MailboxRecord::sent)},
      {"mailbox received", layout(&driver::MailboxArgument::received),
       layout(&MailboxRecord::received)},
      {"mailbox message", whole<driver::MailboxMessage>(), whole<MailboxWords>()},
      {"mailbox words", layout(&driver::MailboxMessage::words), layout(&MailboxWords::words)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.emulator.offset, c.driver.offset) << c.field;
    EXPECT_EQ(c.emulator.size, c.driver.size) << c.field;
  }
}

TEST(DriverRequests, IcuResetHeaderMatchesTheDriversMessage) {
  // Only the first word of the driver's message is compared, the one the emulator keeps as its own
  // constant.
  EXPECT_EQ(kIcuResetHeader, driver::kIcuResetRequest.words[0]);
}

}  // namespace
}  // namespace kiv::emulator
