/*
 * Sends requests to an emulated device through real system calls and compares what the caller gets
 * back, a value or an errno, with what the device object recorded: its request log, attachments
 * and audit. The fixture keeps one node open and mapped for a whole test, and its helpers fold
 * result and errno into a single number. Faults are planted on the device object before the
 * requests they are to hit. The last two tests open more descriptors by hand, since what they
 * check depends on which close is the last.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver_requests.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "node_fixture.hpp"

namespace kiv::emulator {
namespace {

class KernelDriverTest : public ::testing::Test {
 protected:
  // Returns errno of a failed request, 0 on success, or the positive result.
  int outcome(unsigned long code, std::uint64_t argument) {
    // Cleared first so that an errno left by an earlier call cannot pass for the reason of this
    // failure.
    errno = 0;
    const int result = node.request(code, argument);
    return result == -1 ? errno : result;
  }
  int outcome_at(unsigned long code, const void* argument) {
    return outcome(code, reinterpret_cast<std::uint64_t>(argument));
  }
  int attach(std::uint32_t index, const void* address, std::uint32_t size) {
    AttachBufferRecord record{index, size, reinterpret_cast<std::uint64_t>(address)};
    return outcome_at(kAttachBuffer, &record);
  }

  // Declared before the node because members are built in this order and the node opens this
  // device's path. Destruction runs backwards, so the node is unmapped and closed while the device
  // still exists.
  EmulatedDevice device{unique_node_path()};
  OpenNode node{device.path()};
};

TEST_F(KernelDriverTest, ValueRequestsTakeZeroAndUnknownCodesAreRefused) {
  for (unsigned long code : {kAttachDevice, kSetDeviceId, kDetachAllBuffers, kStopMonitoring,
                             kStartMonitoring, kAccumulateErrors, kNotifyReset}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(outcome(code, 0), 0);
    EXPECT_EQ(outcome(code, 1), EINVAL);
  }
  EXPECT_EQ(outcome(0xC008ED99, 0), ENOTTY);
  EXPECT_EQ(outcome(0x5401, 0), ENOTTY);  // a terminal request on the node

  const std::vector<Request> requests = device.requests();
  // Seven codes sent twice make 14 entries and the two refused codes add 2: a request is logged
  // even when the driver does not know it. Entries 0 and 1 are the first code with arguments 0 and
  // 1.
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_EQ(requests[0].code, kAttachDevice);
  EXPECT_EQ(requests[0].result, 0);
  EXPECT_EQ(requests[1].argument, 1u);
  EXPECT_EQ(requests[1].result, -1);
  EXPECT_EQ(requests[1].error_number, EINVAL);
}

TEST_F(KernelDriverTest, AttachChecksItsRecordAndRecordsAttachments) {
  std::vector<std::uint8_t> buffer(8192);
  EXPECT_EQ(outcome_at(kAttachBuffer, nullptr), EFAULT);
  EXPECT_EQ(attach(0, buffer.data(), 0), EINVAL);
  EXPECT_EQ(attach(0, nullptr, 4096), EFAULT);
  EXPECT_EQ(attach(0, buffer.data(), 1u << 31), EFAULT);  // runs past mapped memory

  EXPECT_EQ(attach(3, buffer.data(), 4096), 0);
  // It is index 3 being in use that refuses this, not the memory: the same range goes in under
  // index 0 next.
  EXPECT_EQ(attach(3, buffer.data() + 4096, 4096), EBUSY);
  EXPECT_EQ(attach(0, buffer.data() + 4096, 4096), 0);
  const auto address = reinterpret_cast<std::uint64_t>(buffer.data());
  // Listed by index, 0 before 3, although 3 was attached first; the attach history below keeps the
  // order of arrival and leaves out the attempts that failed.
  EXPECT_EQ(device.attachments(),
            (std::vector<Attachment>{{0, address + 4096, 4096}, {3, address, 4096}}));
  EXPECT_FALSE(device.audit().clean());

  EXPECT_EQ(outcome(kDetachBuffer, 7), EINVAL);
  EXPECT_EQ(outcome(kDetachBuffer, 3), 0);
  EXPECT_EQ(outcome(kDetachBuffer, 3), EINVAL);
  // Refused detaches are kept too: 7 was never attached and the second 3 was already gone.
  EXPECT_EQ(device.detach_history(), (std::vector<std::uint32_t>{7, 3, 3}));
  EXPECT_EQ(device.attachments(), (std::vector<Attachment>{{0, address + 4096, 4096}}));
  EXPECT_EQ(device.attach_history(),
            (std::vector<Attachment>{{3, address, 4096}, {0, address + 4096, 4096}}));

  EXPECT_EQ(outcome(kDetachAllBuffers, 0), 0);
  EXPECT_TRUE(device.attachments().empty());
}

TEST_F(KernelDriverTest, IcuEchoesTheHeaderOrTheChosenWord) {
  MailboxWords sent{{kIcuResetHeader, 0, 0, 0, 0}};
  // Filled with 7s so that the zero expected in the last word can only come from the device
  // writing it.
  MailboxWords received{{7, 7, 7, 7, 7}};
  MailboxRecord argument{reinterpret_cast<std::uint64_t>(&sent),
                         reinterpret_cast<std::uint64_t>(&received)};
  EXPECT_EQ(outcome_at(kMailbox, &argument), 0);
  EXPECT_EQ(received.words[0], 0x40780000u);
  EXPECT_EQ(received.words[4], 0u);

  // The answer is the header word with its lower 16 bits cleared, so 0x12345678 comes back as
  // 0x12340000.
  sent.words[0] = 0x12345678;
  EXPECT_EQ(outcome_at(kMailbox, &argument), 0);
  EXPECT_EQ(received.words[0], 0x12340000u);

  device.answer_icu_with(0);
  sent.words[0] = kIcuResetHeader;
  EXPECT_EQ(outcome_at(kMailbox, &argument), 0);
  EXPECT_EQ(received.words[0], 0u);

  EXPECT_EQ(outcome_at(kMailbox, nullptr), EFAULT);
  MailboxRecord no_response{reinterpret_cast<std::uint64_t>(&sent), 0};
  EXPECT_EQ(outcome_at(kMailbox, &no_response), EFAULT);
  MailboxRecord no_request{0, reinterpret_cast<std::uint64_t>(&received)};
  EXPECT_EQ(outcome_at(kMailbox, &no_request), EFAULT);
}

TEST_F(KernelDriverTest, SecondaryIdNeedsItsPointer) {
  const std::uint32_t id = 0;
  EXPECT_EQ(outcome_at(kSetSecondaryId, &id), 0);
  EXPECT_EQ(outcome_at(kSetSecondaryId, nullptr), EFAULT);
}

TEST_F(KernelDriverTest, InjectedFaultsWinOverTheAnswer) {
  device.fail_request(kAttachDevice, EIO);
  device.return_from_request(kSetDeviceId, 5);
  EXPECT_EQ(outcome(kAttachDevice, 0), EIO);
  EXPECT_EQ(outcome(kSetDeviceId, 0), 5);
  EXPECT_EQ(outcome(kStopMonitoring, 0), 0);

  // A failed attach records nothing.
  std::vector<std::uint8_t> buffer(4096);
  device.fail_request(kAttachBuffer, ENOMEM);
  EXPECT_EQ(attach(0, buffer.data(), 4096), ENOMEM);
  EXPECT_TRUE(device.attachments().empty());
  const Request last = device.requests().back();
  EXPECT_EQ(last.code, kAttachBuffer);
  EXPECT_EQ(last.result, -1);
  EXPECT_EQ(last.error_number, ENOMEM);
}

TEST_F(KernelDriverTest, FaultsCanHitOneOccurrence) {
  device.fail_request(kStopMonitoring, EIO, 2);
  device.fail_request(kStartMonitoring, EBUSY);
  device.fail_request(kStartMonitoring, ENOMEM, 3);
  std::vector<int> stops;
  std::vector<int> starts;
  // Stops and starts alternate, yet each code counts its own requests from 1: the second stop
  // fails, not the second request. On the third start ENOMEM wins over the EBUSY that names no
  // occurrence.
  for (int i = 0; i < 4; ++i) {
    stops.push_back(outcome(kStopMonitoring, 0));
    starts.push_back(outcome(kStartMonitoring, 0));
  }
  EXPECT_EQ(stops, (std::vector<int>{0, EIO, 0, 0}));
  EXPECT_EQ(starts, (std::vector<int>{EBUSY, EBUSY, ENOMEM, EBUSY}));
}

// As a kernel driver does when the last descriptor of an open file goes: what was attached
// through it is detached, and the audit names it.
TEST_F(KernelDriverTest, ClosingTheLastDescriptorReleasesItsBuffers) {
  std::vector<std::uint8_t> buffer(8192);
  const auto address = reinterpret_cast<std::uint64_t>(buffer.data());
  ASSERT_EQ(attach(3, buffer.data(), 4096), 0);

  const int second = ::open(device.path().c_str(), O_RDWR);
  ASSERT_GE(second, 0);
  AttachBufferRecord record{4, 4096, address + 4096};
  ASSERT_EQ(::ioctl(second, kAttachBuffer, &record), 0);
  const int copy = ::dup(second);
  ASSERT_GE(copy, 0);
  ASSERT_EQ(::close(second), 0);
  EXPECT_EQ(device.attachments().size(), 2u);  // the copy still holds the open file

  // Index 3 stays because it was attached through the fixture's node, a different open file of the
  // same device.
  ASSERT_EQ(::close(copy), 0);
  EXPECT_EQ(device.attachments(), (std::vector<Attachment>{{3, address, 4096}}));
  const Audit audit = device.audit();
  EXPECT_EQ(audit.released_buffers, (std::vector<Attachment>{{4, address + 4096, 4096}}));
  EXPECT_EQ(audit.describe(),
            fmt::format("open descriptors: 1\nmapped windows: 1\n"
                        "attached buffer: index 3, address 0x{:x}, 4096 bytes\n"
                        "buffer released at close: index 4, address 0x{:x}, 4096 bytes",
                        address, address + 4096));
}

TEST(KernelDriver, HoldingIsReportedWhenItChanges) {
  // No fixture here: its node would already be open before an observer could be set.
  EmulatedDevice device(unique_node_path());
  std::vector<bool> reports;
  device.observe_holding([&](bool held) { reports.push_back(held); });
  const int fd = ::open(device.path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int second = ::open(device.path().c_str(), O_RDWR);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::close(second), 0);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(copy, 0);
  ASSERT_EQ(::close(fd), 0);
  // One report so far: the second open, its close and the close of the duplicated original change
  // nothing while another descriptor remains.
  EXPECT_EQ(reports, (std::vector<bool>{true}));
  ASSERT_EQ(::close(copy), 0);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kiv::emulator
