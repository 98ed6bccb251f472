/*
 * Checks the life of pinned host memory: HostBuffer maps it, Device attaches it to the kernel
 * driver under an index, and BufferAttachment ties the detach to a scope. The emulated device
 * records requests, attachments and detaches, and the tests compare these records with what the
 * calls report. Memory must stay mapped for as long as the driver may hold it, which decides the
 * teardown order and what happens when a detach fails. Tests that end up with a live attachment
 * remove it themselves, because the fixture's audit would count it.
 */
#include "host_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_attachment.hpp"
#include "emulated_device_fixture.hpp"
#include "kernel_requests.hpp"
#include "kiv/log/capturing_sink.hpp"

namespace kiv::driver {
namespace {

constexpr std::size_t kPage = 4096;

// Whether the page at `address` is mapped (mincore fails with ENOMEM for unmapped memory).
bool is_mapped(const void* address) {
  // Required by mincore but not looked at: only success or failure matters. The address must be
  // page-aligned, or the call fails with EINVAL and a mapped page would pass for unmapped.
  unsigned char resident = 0;
  return ::mincore(const_cast<void*>(address), 1, &resident) == 0;
}

using testing::invalid;
using testing::io;
using testing::OpenDeviceTest;
using testing::outcome;

TEST(HostBuffer, EmptyBufferCannotBeMapped) {
  EXPECT_EQ(outcome(HostBuffer::create(0)), io("allocate pinned host buffer", EINVAL));
}

// The sizes lie on both sides of a page boundary, so a size rounded up to whole pages would show:
// one byte must be reported as 1, not as a page.
TEST(HostBuffer, IsPageAlignedZeroFilledAndExactlyAsLargeAsAsked) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t size : {std::size_t{1}, page - 1, page, page + 1, 3 * page + 5}) {
    auto buffer = HostBuffer::create(size);
    ASSERT_TRUE(buffer.has_value()) << buffer.error().debug();
    EXPECT_EQ(buffer->size(), size);
    EXPECT_EQ(buffer->bytes().size(), size);
    EXPECT_EQ(buffer->bytes_mut().size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->bytes().data()) % page, 0u);
    EXPECT_TRUE(std::ranges::all_of(buffer->bytes(), [](std::uint8_t byte) { return byte == 0; }))
        << size;
  }
}

// A move hands over the mapping itself, so the data pointer stays the same and the source becomes
// empty. Move assignment replaces the target's 10 bytes with the 100 of the source.
TEST(HostBuffer, MovingKeepsTheContents) {
  auto buffer = HostBuffer::create(100);
  ASSERT_TRUE(buffer.has_value());
  buffer->bytes_mut()[99] = 0x5A;
  const std::uint8_t* data = buffer->bytes().data();

  HostBuffer moved(std::move(*buffer));
  EXPECT_TRUE(buffer->bytes().empty());
  EXPECT_EQ(moved.bytes().data(), data);
  EXPECT_EQ(moved.bytes()[99], 0x5A);

  auto other = HostBuffer::create(10);
  ASSERT_TRUE(other.has_value());
  *other = std::move(moved);
  EXPECT_EQ(other->size(), 100u);
  EXPECT_EQ(other->bytes()[99], 0x5A);
}

class BufferTest : public OpenDeviceTest {
 protected:
  void SetUp() override {
    OpenDeviceTest::SetUp();
    auto buffer = HostBuffer::create(3 * 4096 + 8);
    ASSERT_TRUE(buffer.has_value()) << buffer.error().debug();
    buffer_.emplace(std::move(*buffer));
  }
  void TearDown() override {
    // The base closes the device and runs its audit first, so the buffer's memory is still mapped
    // while the driver can hold an attachment to it.
    OpenDeviceTest::TearDown();
    buffer_.reset();
  }

  const void* address() const { return buffer_->bytes().data(); }
  std::uint64_t address_value() const { return reinterpret_cast<std::uintptr_t>(address()); }
  std::size_t request_count() const { return emulated_.requests().size(); }

  std::optional<HostBuffer> buffer_;
};

TEST_F(BufferTest, SizesTheKernelDriverCannotTakeAreRefusedWithoutARequest) {
  const std::size_t before = request_count();
  EXPECT_EQ(outcome(device().attach_buffer(0, address(), 0)), invalid("empty host buffer"));
  // One more than the largest 32-bit value; cut to 32 bits it would become 0.
  EXPECT_EQ(outcome(device().attach_buffer(0, address(), std::size_t{1} << 32)),
            invalid("host buffer too large"));
  // The size alone decides here: a null address still gives the size error.
  EXPECT_EQ(outcome(device().attach_buffer(0, nullptr, std::size_t{1} << 33)),
            invalid("host buffer too large"));
  EXPECT_EQ(request_count(), before);
  EXPECT_EQ(outcome(BufferAttachment::create(device(), 0, address(), 0)),
            invalid("empty host buffer"));
  // The unchanged count shows that the size was refused before any request was made, through
  // BufferAttachment as well.
  EXPECT_EQ(request_count(), before);
}

TEST_F(BufferTest, AttachAndDetachAreRecordedByTheDriver) {
  ASSERT_EQ(outcome(device().attach_buffer(7, address(), buffer_->size())), "ok");
  const emulator::Attachment attached{7, address_value(), 3 * 4096 + 8};
  EXPECT_EQ(emulated_.attachments(), std::vector{attached});
  const emulator::Request request = emulated_.requests().back();
  EXPECT_EQ(request.code, requests::kAttachHostBuffer);

  device().detach_buffer(7);
  EXPECT_TRUE(emulated_.attachments().empty());
  EXPECT_EQ(emulated_.detach_history(), std::vector<std::uint32_t>{7});
  EXPECT_EQ(emulated_.requests().back().argument, 7u);  // the index itself, not a pointer
}

// detach_buffer returns nothing, so the failure is visible only in the emulator's record. The
// index still enters the detach history, which therefore lists attempts, not successes.
TEST_F(BufferTest, DetachOfAnUnknownIndexIsNotReported) {
  device().detach_buffer(3);
  EXPECT_EQ(emulated_.detach_history(), std::vector<std::uint32_t>{3});
  EXPECT_NE(emulated_.requests().back().result, 0);
}

// Both attachments share one address: the index identifies an attachment, not the memory. Unlike
// detach_buffer, this call returns its outcome.
TEST_F(BufferTest, DetachAllDetachesEveryIndex) {
  ASSERT_EQ(outcome(device().attach_buffer(1, address(), 4096)), "ok");
  ASSERT_EQ(outcome(device().attach_buffer(2, address(), 8192)), "ok");
  ASSERT_EQ(emulated_.attachments().size(), 2u);
  ASSERT_EQ(outcome(device().detach_all_buffers()), "ok");
  EXPECT_TRUE(emulated_.attachments().empty());
}

TEST_F(BufferTest, AttachmentDetachesExactlyOnceWhenReleased) {
  {
    auto attachment = BufferAttachment::create(device(), 4, address(), buffer_->size());
    ASSERT_TRUE(attachment.has_value()) << attachment.error().debug();
    EXPECT_EQ(attachment->index(), 4u);
    EXPECT_EQ(emulated_.attachments().size(), 1u);

    BufferAttachment moved(std::move(*attachment));
    BufferAttachment assigned = std::move(moved);
    // Neither move may detach. Three objects leave this scope, and the single history entry
    // checked afterwards shows that just the last owner acted.
    EXPECT_TRUE(emulated_.detach_history().empty());
  }
  EXPECT_TRUE(emulated_.attachments().empty());
  EXPECT_EQ(emulated_.detach_history(), std::vector<std::uint32_t>{4});
}

TEST_F(BufferTest, FailedAttachmentDetachesNothing) {
  ASSERT_EQ(outcome(device().attach_buffer(5, address(), 4096)), "ok");
  // The index is taken, so the driver refuses a second attach under it.
  const auto second = BufferAttachment::create(device(), 5, address(), 4096);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<DriverError::Io>()) << second.error().debug();
  // A detach here would have removed the first attachment, which holds the same index.
  EXPECT_TRUE(emulated_.detach_history().empty());
  // Attached without an owner, so the test must detach it before the audit.
  device().detach_buffer(5);
}

// Any result other than 0 counts as a failure: a return of 1 carries no error number and is
// reported as a protocol error, while a failed request keeps its own EIO.
TEST_F(BufferTest, RefusedDetachIsAWarningNamingTheIndex) {
  const struct {
    bool fail;  // else the request returns 1
    std::string error;
  } cases[] = {{false, "detach host buffer: Protocol error"},
               {true, "detach host buffer: Input/output error"}};
  for (const auto& c : cases) {
    if (c.fail) {
      emulated_.fail_request(requests::kDetachHostBuffer, EIO);
    } else {
      emulated_.return_from_request(requests::kDetachHostBuffer, 1);
    }
    // A new sink for each case, in place before the detach, so that exactly one warning is
    // expected each time.
    const log::CapturingSink sink;
    device().detach_buffer(11);
    const auto warnings = sink.find("host buffer detach failed");
    ASSERT_EQ(warnings.size(), 1u) << c.error;
    EXPECT_EQ(warnings[0].level, log::Level::warn);
    EXPECT_EQ(warnings[0].target, "kiv_driver");
    EXPECT_EQ(warnings[0].field("index"), "11");
    EXPECT_EQ(warnings[0].field("error"), c.error);
  }
}

// When the detach fails, the driver may still use the pages, so the attachment makes the buffer
// give up its memory instead of letting it be unmapped later.
TEST_F(BufferTest, BufferADetachFailedForStaysMapped) {
  std::optional<HostBuffer> buffer = HostBuffer::create(2 * kPage).value();
  // Kept apart because the buffer no longer knows this address after the failed detach.
  std::uint8_t* data = buffer->bytes_mut().data();
  // A mark in the second page, to show that the whole mapping survives and not just its start.
  data[kPage + 1] = 0x5A;
  {
    const auto attachment = BufferAttachment::create(device(), 9, *buffer);
    ASSERT_TRUE(attachment.has_value()) << attachment.error().debug();
    EXPECT_EQ(emulated_.attachments().at(0).address, reinterpret_cast<std::uintptr_t>(data));
    emulated_.fail_request(requests::kDetachHostBuffer, EIO);
  }
  EXPECT_TRUE(buffer->bytes().empty());
  buffer.reset();  // unmaps nothing: the memory was given up
  ASSERT_TRUE(is_mapped(data) && is_mapped(data + kPage));
  EXPECT_EQ(data[kPage + 1], 0x5A);
  // Ends the driver's hold before the test unmaps the pages, which by now have no other owner.
  ASSERT_EQ(outcome(device().detach_all_buffers()), "ok");
  ::munmap(data, 2 * kPage);
}

// The destructor has no way to return an error, so the attachment simply stays in the driver's
// list after the scope ends. detach_all_buffers then clears it for the audit.
TEST_F(BufferTest, ReleaseIgnoresAFailingDetach) {
  {
    auto attachment = BufferAttachment::create(device(), 6, address(), 4096);
    ASSERT_TRUE(attachment.has_value());
    emulated_.fail_request(requests::kDetachHostBuffer, EIO);
  }
  EXPECT_EQ(emulated_.requests().back().code, requests::kDetachHostBuffer);
  EXPECT_EQ(emulated_.attachments().size(), 1u);
  ASSERT_EQ(outcome(device().detach_all_buffers()), "ok");
}

}  // namespace
}  // namespace kiv::driver
