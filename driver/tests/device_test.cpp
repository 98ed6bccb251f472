/*
 * Checks what a Device does at its boundary with the kernel: opening a node, mapping the register
 * window, making driver requests and turning failures into errors. An open checks the path first,
 * then opens the node, maps it and makes its two requests, so each kind of failure has its own
 * test. Most tests use an emulated device, whose recorded requests, registers and audit show the
 * kernel's side; real paths serve where the system's own errors are wanted. A table then drives
 * requests into failure through the operations that make them. Error classification and signal
 * masking close the set.
 */
#include "kiv/driver/device.hpp"

#include <dirent.h>
#include <errno.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_attachment.hpp"
#include "emulated_device_fixture.hpp"
#include "host_buffer.hpp"
#include "kernel_requests.hpp"
#include "kiv/base/try.hpp"
#include "kiv/log/capturing_sink.hpp"

namespace kiv::driver {
namespace {

using testing::EmulatedDeviceTest;
using testing::invalid;
using testing::io;
using testing::OpenDeviceTest;
using testing::outcome;

// An offset must be a multiple of 4 and below 0x80000, so 0x7FFFC is the last one accepted.
// 0xFFFFFFFC is aligned but far outside; adding 4 to it in 32 bits gives 0, so a bounds check on
// the end of the access would let it through.
TEST(CheckOffset, AcceptsAlignedOffsetsInsideTheWindowOnly) {
  const struct {
    std::uint32_t offset;
    std::string expected;
  } cases[] = {
      {0x0, "ok"},
      {0x4, "ok"},
      {0x7FFFC, "ok"},
      {0x2, invalid("configuration offset 0x2")},
      {0x7FFFD, invalid("configuration offset 0x7fffd")},
      {0x80000, invalid("configuration offset 0x80000")},
      {0xFFFFFFFC, invalid("configuration offset 0xfffffffc")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_offset(c.offset)), c.expected) << fmt::format("0x{:x}", c.offset);
  }
}

// On Linux an ioctl code holds the direction in its top two bits, then the argument size, a type
// byte and a number. 0xC008ED0A is read and write, 8 bytes, type 0xED, number 0x0A; 0x4004ED2D is
// write only with 4 bytes; 0xED12 carries no argument. A changed argument struct would therefore
// change the code and show here.
TEST(KernelRequests, CodesFollowTheIoctlEncoding) {
  const struct {
    unsigned long code;
    unsigned long expected;
  } cases[] = {
      {requests::kAttachKiv, 0xC008ED0A},         {requests::kSetKivId, 0xC008ED0E},
      {requests::kAttachHostBuffer, 0xC008ED0B},  {requests::kDetachHostBuffer, 0xC008ED0C},
      {requests::kDetachAllHostBuffers, 0xED12},  {requests::kMailboxTransaction, 0xC008ED1F},
      {requests::kStopMonitoring, 0xED22},        {requests::kStartMonitoring, 0xED23},
      {requests::kAccumulateErrors, 0xED24},      {requests::kNotifyReset, 0x4004ED2D},
      {requests::kSetSecondaryKivId, 0x4008ED2F},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << fmt::format("0x{:x}", c.expected);
}

// The count includes the "." and ".." entries and the descriptor of the listing itself. These are
// the same on each call, so compare two counts instead of relying on one.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  while (::readdir(directory) != nullptr) ++count;
  ::closedir(directory);
  return count;
}

TEST_F(EmulatedDeviceTest, OpenAttachesAndLogs) {
  // The sink has to exist before the open, which logs its first event on the way in.
  log::CapturingSink sink;
  auto device = Device::open(emulated_.path());
  ASSERT_TRUE(device.has_value()) << device.error().debug();

  // An open makes exactly these two requests, in this order: the attach comes before the ID is
  // set.
  const std::vector<emulator::Request> made = emulated_.requests();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].code, requests::kAttachKiv);
  EXPECT_EQ(made[0].argument, 0u);
  EXPECT_EQ(made[1].code, requests::kSetKivId);
  EXPECT_EQ(made[1].argument, 0u);

  const auto opening = sink.find("opening KIV device");
  const auto attached = sink.find("KIV device attached");
  ASSERT_EQ(opening.size(), 1u);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(opening[0].level, log::Level::info);
  EXPECT_EQ(opening[0].target, "kiv_driver");
  EXPECT_EQ(opening[0].field("path"), emulated_.path());
  EXPECT_EQ(attached[0].level, log::Level::info);
  EXPECT_EQ(attached[0].target, "kiv_driver");
  EXPECT_EQ(attached[0].field("path"), emulated_.path());
}

// Values are passed in both directions, from the emulator's side to the device and back, which
// shows that both see the same memory and not a copy.
TEST_F(EmulatedDeviceTest, RegistersAreTheSharedWindow) {
  auto device = Device::open(emulated_.path());
  ASSERT_TRUE(device.has_value()) << device.error().debug();
  emulated_.write_register(0x7FFFC, 0xA5A5F00D);
  EXPECT_EQ(device->read_config(0x7FFFC), 0xA5A5F00Du);
  ASSERT_TRUE(device->write_config(0x1234, 0x01020304));
  EXPECT_EQ(emulated_.read_register(0x1234), 0x01020304u);
  EXPECT_EQ(emulated_.read_register(0x1230), 0u);  // one 32-bit store, nothing beside it
  EXPECT_EQ(emulated_.read_register(0x1238), 0u);

  // A refused access must change nothing: 0x1236 falls into the middle of the register at 0x1234,
  // which still holds its earlier value afterwards.
  EXPECT_EQ(outcome(device->read_config(0x80000)), invalid("configuration offset 0x80000"));
  EXPECT_EQ(outcome(device->write_config(0x1236, 1)), invalid("configuration offset 0x1236"));
  EXPECT_EQ(emulated_.read_register(0x1234), 0x01020304u);
}

// The audit's counts show who owns what: they must stay the same over a move and drop by one when
// an assignment replaces a device that is still open.
TEST_F(EmulatedDeviceTest, MovingKeepsOneOwnerAndAssignmentReleasesTheOldDevice) {
  auto first = Device::open(emulated_.path());
  // A look beside the first: two opens for work would be refused.
  auto second = Device::open(emulated_.path(), nullptr, OpenFor::look);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(emulated_.audit().open_descriptors, 2u);

  Device moved(std::move(*first));
  ASSERT_TRUE(moved.write_config(0x10, 7));
  EXPECT_EQ(emulated_.audit().open_descriptors, 2u);

  // The device that moved held before is closed and unmapped here, leaving one descriptor and one
  // window. The 7 written through the old device is still read, since both look at the same
  // registers.
  moved = std::move(*second);
  EXPECT_EQ(emulated_.audit().open_descriptors, 1u);
  EXPECT_EQ(emulated_.audit().mapped_windows, 1u);
  EXPECT_EQ(moved.read_config(0x10), 7u);
}

TEST_F(EmulatedDeviceTest, NulInPathOpensNothing) {
  // A C string ends at the NUL, so the system would see the path of the emulated node itself and
  // open it. Zero opens shows that the path is refused before that can happen.
  const std::string path = emulated_.path() + std::string(1, '\0') + "x";
  EXPECT_EQ(outcome(Device::open(path)), invalid("NUL in path"));
  EXPECT_EQ(emulated_.opens(), 0u);
}

TEST(DeviceOpen, MissingNodeIsAnIoError) {
  const auto device = Device::open("/nonexistent/kiv0");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().debug(), io("open KIV device", ENOENT));
  EXPECT_EQ(device.error().display(), "open KIV device: No such file or directory");
}

// The open succeeds and the mapping fails, so the descriptor must be given back on the error path;
// equal counts before and after show that it was.
TEST(DeviceOpen, UnmappableNodeIsClosedAgain) {
  const std::size_t before = open_descriptor_count();
  // /dev/null opens read-write but cannot be mapped.
  EXPECT_EQ(outcome(Device::open("/dev/null")), io("map configuration BAR", ENODEV));
  EXPECT_EQ(open_descriptor_count(), before);
}

// 0xFF never occurs in UTF-8, and 0xC3 starts a two-byte sequence that is cut off here, so each
// becomes one U+FFFD. The "opening" event still carries the raw bytes; the replacement shows in
// the "attached" event alone. The inner block closes the device before the audit is read.
TEST(DeviceOpen, AttachedEventReplacesInvalidUtf8InThePath) {
  emulator::EmulatedDevice emulated(testing::unique_node_path() + "-\xFF\xC3");
  log::CapturingSink sink;
  {
    auto device = Device::open(emulated.path());
    ASSERT_TRUE(device.has_value()) << device.error().debug();
  }
  const std::string base = emulated.path().substr(0, emulated.path().size() - 2);
  EXPECT_EQ(sink.find("opening KIV device")[0].field("path"), emulated.path());
  EXPECT_EQ(sink.find("KIV device attached")[0].field("path"), base + "\uFFFD\uFFFD");
  EXPECT_TRUE(emulated.audit().clean()) << emulated.audit().describe();
}

// Each kernel-driver request, failing, ends its operation with the Io error naming it, and
// nothing stays open, mapped or attached.
struct FailingRequest {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  unsigned long code;
  // The view does not own its text; the table fills it from string literals, which outlive the
  // tests.
  std::string_view operation;
  // Runs the operation that makes the request on a device opened at `path`.
  std::function<std::expected<void, DriverError>(const std::string& path)> run;
};

// The device is not kept, so a successful open is followed at once by its close.
[[nodiscard]] std::expected<void, DriverError> open_only(const std::string& path) {
  KIV_TRY(Device::open(path));
  return {};
}

// The device stays open until the step has returned, and is closed on the way out whether the step
// failed or not. An open that fails returns its own error and the step never runs.
[[nodiscard]] std::expected<void, DriverError> open_and(
    const std::string& path,
    const std::function<std::expected<void, DriverError>(const Device&)>& step) {
  const Device device = KIV_TRY(Device::open(path));
  return step(device);
}

[[nodiscard]] std::expected<void, DriverError> initialize(const std::string& path) {
  return open_and(path, [](const Device& device) { return device.initialize(); });
}

// The attachment is not kept, so it ends before the buffer, whose memory it was given, goes out of
// scope.
[[nodiscard]] std::expected<void, DriverError> attach(const std::string& path) {
  return open_and(path, [](const Device& device) -> std::expected<void, DriverError> {
    const HostBuffer buffer = KIV_TRY(HostBuffer::create(4096));
    KIV_TRY(BufferAttachment::create(device, 1, buffer.bytes().data(), buffer.size()));
    return {};
  });
}

[[nodiscard]] std::expected<void, DriverError> detach_all(const std::string& path) {
  return open_and(path, [](const Device& device) { return device.detach_all_buffers(); });
}

class FailingRequestTest : public EmulatedDeviceTest,
                           public ::testing::WithParamInterface<FailingRequest> {};

// The failure is arranged before the operation opens the device, because the attach and ID
// requests are made by the open itself.
TEST_P(FailingRequestTest, YieldsItsIoErrorAndLeavesNothingBehind) {
  const FailingRequest& request = GetParam();
  emulated_.fail_request(request.code, ENODEV);
  EXPECT_EQ(outcome(request.run(emulated_.path())), io(request.operation, ENODEV));
}

// An ioctl reports failure as -1 with errno set. The value 1 would pass for success in a check for
// negative results, and -2 in a check for -1, so both are tried; either must end as a protocol
// error naming the operation. The second round opens the same node again, which works because the
// first round let go of it.
TEST_P(FailingRequestTest, ResultOtherThanZeroOrMinusOneIsAProtocolError) {
  const FailingRequest& request = GetParam();
  for (const int returned : {1, -2}) {
    SCOPED_TRACE(returned);
    emulated_.return_from_request(request.code, returned);
    // The request leaves errno as it was; the error says what happened instead.
    errno = 0;
    const auto result = request.run(emulated_.path());
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<DriverError::Io>()) << result.error().debug();
    EXPECT_EQ(std::get<DriverError::Io>(result.error().value()).operation, request.operation);
    EXPECT_EQ(result.error().display(), std::string(request.operation) + ": Protocol error");
  }
}

// Each row pairs a request with the operation that reaches it and the text its error must carry.
// Opening covers the first two rows and initialize() the six after them, so a request that moves
// to another operation needs its row changed too.
INSTANTIATE_TEST_SUITE_P(
    KernelRequests, FailingRequestTest,
    ::testing::Values(
        FailingRequest{"attach_kiv", requests::kAttachKiv, "attach KIV", open_only},
        FailingRequest{"set_kiv_id", requests::kSetKivId, "set KIV ID", open_only},
        FailingRequest{"stop_monitoring", requests::kStopMonitoring, "stop monitoring", initialize},
        FailingRequest{"mailbox", requests::kMailboxTransaction, "ICU mailbox transaction",
                       initialize},
        FailingRequest{"start_monitoring", requests::kStartMonitoring, "start monitoring",
                       initialize},
        FailingRequest{"accumulate_errors", requests::kAccumulateErrors, "accumulate errors",
                       initialize},
        FailingRequest{"notify_reset", requests::kNotifyReset, "notify reset", initialize},
        FailingRequest{"set_secondary_kiv_id", requests::kSetSecondaryKivId, "set secondary KIV ID",
                       initialize},
        FailingRequest{"attach_host_buffer", requests::kAttachHostBuffer, "attach host buffer",
                       attach},
        FailingRequest{"detach_all_host_buffers", requests::kDetachAllHostBuffers,
                       "detach all host buffers", detach_all}),
    [](const ::testing::TestParamInfo<FailingRequest>& info) { return info.param.name; });

// The error takes its code from errno, so no call that could change errno may come between the
// failure and io_error.
TEST(IoError, DisplayIsOperationColonOsText) {
  errno = EACCES;
  const DriverError error = io_error("open KIV device");
  EXPECT_EQ(error.display(), "open KIV device: Permission denied");
}

// Errors of the ELF and package code convert to a DriverError and are sorted by content: a package
// error that wraps a system error is of kind io and keeps its errno, while one about bad content
// is invalid input. Kinds other than io give 0 as their errno.
TEST(ErrorKind, OneCallNamesTheKindAndAnIoErrorsErrno) {
  const struct {
    DriverError error;
    ErrorKind kind;
    int os_error;
  } cases[] = {
      {DriverError::Io{"open KIV device", std::make_error_code(std::errc::permission_denied)},
       ErrorKind::io, EACCES},
      {DriverError::invalid("unknown host call x"), ErrorKind::invalid_input, 0},
      {DriverError::device_protocol("unexpected ICU reset response"), ErrorKind::device_protocol,
       0},
      {DriverError::timeout("hardware autoloader"), ErrorKind::timeout, 0},
      {DriverError::cancelled("hardware autoloader"), ErrorKind::cancelled, 0},
      {ElfError{"invalid `Elf' handle"}, ErrorKind::invalid_input, 0},
      {package::PackageError(std::make_error_code(std::errc::is_a_directory)), ErrorKind::io,
       EISDIR},
      {package::PackageError::invalid("application has no tiles"), ErrorKind::invalid_input, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.os_error(), c.os_error);
  }
  // A device-protocol error keeps the forms of the Invalid error it is.
  EXPECT_EQ(DriverError::device_protocol("unexpected ICU reset response"),
            DriverError::invalid("unexpected ICU reset response"));
  // So does a caller's mistake, whose reason only it carries.
  const DriverError mistake =
      DriverError::invalid("x expects 4 bytes", InvalidReason::input_length, 4);
  // Equality leaves the reason out, so two errors can compare equal and still differ in
  // invalid_reason() or kind(); code that needs the difference must ask for it.
  EXPECT_EQ(mistake, DriverError::invalid("x expects 4 bytes"));
  EXPECT_EQ(mistake.kind(), ErrorKind::invalid_input);
  EXPECT_EQ(mistake.invalid_reason(), InvalidReason::input_length);
  EXPECT_EQ(DriverError::invalid("x expects 4 bytes").invalid_reason(), std::nullopt);
  EXPECT_EQ(DriverError::device_protocol("x").invalid_reason(), std::nullopt);
}

// The mask belongs to the calling thread, so it is saved first and put back at the end; otherwise
// later tests on this thread would run with their signals blocked. With a null set pthread_sigmask
// changes nothing and just reports the current mask.
TEST(BlockDeviceInterruptSignals, AddsEverySignalToTheThreadMask) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_TRUE(block_device_interrupt_signals());
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  // A sample stands for the full set, with a real-time signal among the ordinary ones.
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGRTMIN + 1}) {
    EXPECT_EQ(sigismember(&after, signal), 1) << signal;
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

}  // namespace
}  // namespace kiv::driver
