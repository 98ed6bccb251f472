// The host session against the emulated device: arena layout, start-up handshake, page
// attachment and release, ordinary calls through their phases, refusals and write jitter. A
// test-side responder plays the device program on HSP register 0x3030.
#include "kiv/driver/host_session.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_device_fixture.hpp"
#include "host_session_fixture.hpp"
#include "kernel_requests.hpp"
#include "kiv/log/capturing_sink.hpp"
#include "kiv/testing/device_responder.hpp"
#include "kiv/testing/sanitizer.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

using kiv::testing::Acknowledgement;
using kiv::testing::DevicePages;
using kiv::testing::DeviceResponder;
using package::HostCall;
using package::HostExchange;
using registers::kHostSyncRegister;
using registers::kMarkRegister;
using registers::kStreamingConfig;
using registers::kStreamingConfigValue;
using testing::invalid;
using testing::outcome;
using testing::steps;

std::size_t page_size() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Pages 0 (command word at byte 16), 1 (input) and 2 (output), attached as 2, 0, 1. The call
// "add" takes 16 input bytes in two slices and gives 10 output bytes from two slices, the
// second of which the device program below never writes.
HostExchange add_protocol() {
  HostExchange protocol;
  protocol.startup_mark = 7;
  protocol.command_page = 0;
  protocol.command_offset = 16;
  protocol.pages = {{0, 64}, {1, 100}, {2, 5000}};
  protocol.attach_order = {2, 0, 1};
  HostCall add;
  add.name = "add";
  add.command = 513;
  add.phases = 3;
  add.inputs = {{1, 0, 0, 8}, {1, 50, 8, 8}};
  add.outputs = {{2, 4096, 0, 4}, {2, 10, 6, 4}};
  protocol.calls = {add};
  return protocol;
}

// The device program of "add": in its last phase, output bytes 0 to 3 are input bytes 0 to 3
// plus input bytes 8 to 11.
kiv::testing::ResponderAnswer add_program(std::size_t last_phase_acknowledgement) {
  return [last_phase_acknowledgement](std::size_t number, const DevicePages& pages) {
    if (number != last_phase_acknowledgement) return;
    const std::vector<std::uint8_t> input = pages.read(1);
    std::vector<std::uint8_t> sum(4);
    for (std::size_t i = 0; i < 4; ++i)
      sum[i] = static_cast<std::uint8_t>(input[i] + input[50 + i]);
    pages.write(2, 4096, sum);
  };
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes, std::size_t offset,
                                   std::size_t size) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

using HostSessionTest = testing::HostSessionTest;

TEST_F(HostSessionTest, LaysPagesOutInTableOrderOneSystemPageApart) {
  const std::size_t page = page_size();
  struct Case {
    std::vector<package::HostPage> pages;
    HostPageMap map;
    std::size_t arena_size;
  };
  const Case cases[] = {
      {{{3, 100}, {1, page}, {7, 0}},
       {{3, {0, 100}}, {1, {page, page}}, {7, {2 * page, 0}}},
       2 * page},
      {{}, {}, 1},
      // Both entries of an index take space; the later one is kept.
      {{{1, 10}, {1, 20}}, {{1, {page, 20}}}, page + 20},
  };
  for (const Case& c : cases) {
    HostExchange protocol;
    protocol.pages = c.pages;
    HostSession session = create(protocol);
    EXPECT_EQ(steps(session).pages(), c.map);
    EXPECT_EQ(steps(session).arena().size(), c.arena_size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(steps(session).arena().data()) % page, 0u);
    EXPECT_TRUE(std::ranges::all_of(steps(session).arena(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(session.protocol(), protocol);
    EXPECT_TRUE(steps(session).attached_pages().empty());
  }
}

TEST_F(HostSessionTest, RefusesAnArenaLargerThanTheAddressSpace) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& pages : {std::vector<package::HostPage>{{1, 10}, {2, kLargest - 10}},
                            std::vector<package::HostPage>{{1, kLargest - 100}, {2, 1}}}) {
    HostExchange protocol;
    protocol.pages = pages;
    EXPECT_EQ(outcome(HostSession::create(device(), protocol)),
              invalid("host page arena is too large"));
  }
}

// Limits the address space to what is in use and 1 GiB more, then creates a session over
// `protocol` and writes the outcome to standard error. For a child process.
[[noreturn]] void create_in_little_address_space(const Device& device,
                                                 const HostExchange& protocol) {
  std::size_t pages_in_use = 0;
  std::ifstream("/proc/self/statm") >> pages_in_use;
  const rlim_t room = pages_in_use * page_size() + (rlim_t{1} << 30);
  const rlimit limit{room, room};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  std::fputs(outcome(HostSession::create(device, protocol)).c_str(), stderr);
  std::_Exit(0);
}

// A page of 4 GiB is refused as the attachment would refuse it, before the arena is mapped:
// in a child with far less address space than the page needs, creation still says why.
TEST_F(HostSessionTest, RefusesAPageTooLargeToAttachBeforeMappingTheArena) {
  HostExchange protocol;
  protocol.pages = {{1, 64}, {2, std::uint64_t{1} << 32}};
  protocol.attach_order = {1, 2};
  EXPECT_EXIT(create_in_little_address_space(device(), protocol), ::testing::ExitedWithCode(0),
              "^Invalid\\(\"host buffer too large\"\\)$");
}

// The arena is filled whole when it is mapped, pages outside the attach order too: one larger
// than the machine's memory, or than the address space the process may have, is refused
// before it is mapped, with both sizes.
TEST_F(HostSessionTest, RefusesAnArenaThatCannotFitBeforeMappingIt) {
  HostExchange protocol;
  protocol.pages = {{1, 64}, {2, std::uint64_t{1} << 46}};
  protocol.attach_order = {1};
  const auto huge = HostSession::create(device(), protocol);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), ErrorKind::invalid_input);
  EXPECT_TRUE(std::regex_match(
      huge.error().display(),
      std::regex(fmt::format("invalid device data: host page arena of {} bytes is larger than "
                             "the [0-9]+ bytes of memory this machine has",
                             page_size() + (std::uint64_t{1} << 46)))))
      << huge.error().display();

  // Sanitizers reserve terabytes of address space for their shadow memory: a limit near what
  // the process uses cannot be set under them.
  if (kiv::testing::kUnderSanitizer) {
    GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
  }
  const auto beyond_the_limit = [&] {
    std::size_t pages_in_use = 0;
    std::ifstream("/proc/self/statm") >> pages_in_use;
    const rlim_t room = pages_in_use * page_size() + (rlim_t{1} << 30);
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    HostExchange beyond;
    beyond.pages = {{1, 64}, {2, room}};
    beyond.attach_order = {1};
    std::fputs(outcome(HostSession::create(device(), beyond)).c_str(), stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(beyond_the_limit(), ::testing::ExitedWithCode(0),
              "^Invalid\\(\"host page arena of [0-9]+ bytes is larger than the process's "
              "address space limit of [0-9]+ bytes\"\\)$");
}

TEST_F(HostSessionTest, StartHandsOverMarkOneThenAttachesInAttachOrder) {
  log::CapturingSink sink(log::Level::info);
  HostSession session = create(add_protocol());
  const std::uint64_t base = reinterpret_cast<std::uintptr_t>(steps(session).arena().data());
  // Left over from an earlier user of the device: start detaches every buffer first.
  ASSERT_EQ(outcome(device().attach_buffer(42, steps(session).arena().data(), 1)), "ok");
  {
    const DeviceResponder responder(emulated_);
    ASSERT_EQ(outcome(session.start()), "ok");
    const std::vector<Acknowledgement> seen = responder.acknowledgements();
    ASSERT_EQ(seen.size(), 1u);
    // By the start-up acknowledgement every page is attached, 0x3044 holds 0x800 and mark 1
    // is on the HSP mark register.
    EXPECT_EQ(seen[0].attachments.size(), 3u);
    EXPECT_EQ(seen[0].streaming_config, kStreamingConfigValue);
  }
  EXPECT_EQ(emulated_.read_register(kMarkRegister), 1u);
  EXPECT_EQ(emulated_.read_register(kHostSyncRegister), 0u);
  const std::vector<emulator::Attachment> attached = {
      {2, base + 2 * page_size(), 5000}, {0, base, 64}, {1, base + page_size(), 100}};
  const std::vector<emulator::Attachment> history = emulated_.attach_history();
  EXPECT_EQ(std::vector(history.begin() + 1, history.end()), attached);
  EXPECT_EQ(emulated_.attachments().size(), 3u);  // 42 is gone
  EXPECT_EQ(steps(session).attached_pages(), (std::vector<std::uint32_t>{2, 0, 1}));

  const auto starting = sink.find("starting host exchange session");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].target, "kiv_driver");
  EXPECT_EQ(starting[0].field("startup_mark"), "7");
  const auto attaching = sink.find("attaching host exchange pages");
  ASSERT_EQ(attaching.size(), 1u);
  EXPECT_EQ(attaching[0].field("pages"), "3");
  EXPECT_EQ(sink.find("host exchange session started").size(), 1u);

  // Release detaches in reverse order of attachment.
  { const HostSession released = std::move(session); }
  const std::vector<std::uint32_t> detached = emulated_.detach_history();
  EXPECT_EQ(detached, (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_TRUE(emulated_.attachments().empty());
}

// A start retried after a late timeout attaches again: the kernel's detach-all makes the
// earlier attachments void, so each page is attached and later detached once.
TEST_F(HostSessionTest, AttachingAgainReplacesTheEarlierAttachments) {
  HostSession session = create(add_protocol());
  ASSERT_EQ(outcome(steps(session).attach()), "ok");
  ASSERT_EQ(outcome(steps(session).attach()), "ok");
  EXPECT_EQ(steps(session).attached_pages(), (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(emulated_.attachments().size(), 3u);
  { const HostSession released = std::move(session); }
  EXPECT_EQ(emulated_.detach_history(), (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_TRUE(emulated_.attachments().empty());
}

TEST_F(HostSessionTest, WithoutPagesStartStillRunsTheHandshake) {
  HostSession session = create(HostExchange{});
  emulated_.write_register(kStreamingConfig, 0);
  const DeviceResponder responder(emulated_);
  ASSERT_EQ(outcome(session.start()), "ok");
  const std::vector<Acknowledgement> seen = responder.acknowledgements();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].attachments.empty());
  EXPECT_EQ(seen[0].streaming_config, kStreamingConfigValue);
  EXPECT_EQ(emulated_.read_register(kMarkRegister), 1u);
  EXPECT_TRUE(emulated_.attach_history().empty());
}

TEST_F(HostSessionTest, AFailedAttachmentDetachesEarlierPagesInReverse) {
  HostExchange protocol;
  protocol.pages = {{1, 64}, {2, 64}, {3, 0}, {4, 64}};
  protocol.attach_order = {1, 2, 3, 4};
  HostSession session = create(protocol);
  EXPECT_EQ(outcome(session.start()), invalid("empty host buffer"));
  EXPECT_EQ(emulated_.detach_history(), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_TRUE(steps(session).attached_pages().empty());
  EXPECT_TRUE(emulated_.attachments().empty());
  EXPECT_EQ(outcome(session.invoke("add", {})), invalid("host session not attached"));
}

TEST_F(HostSessionTest, AMissingPageLeavesEarlierPagesAttachedUntilRelease) {
  HostExchange protocol;
  protocol.pages = {{1, 64}};
  protocol.attach_order = {1, 8};
  {
    HostSession session = create(protocol);
    EXPECT_EQ(outcome(session.start()), invalid("missing host page 8"));
    EXPECT_EQ(steps(session).attached_pages(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(emulated_.attachments().size(), 1u);
    EXPECT_EQ(outcome(session.invoke("add", {})), invalid("host session not attached"));
  }
  EXPECT_EQ(emulated_.detach_history(), std::vector<std::uint32_t>{1});
}

// Whether every page of [data, data + size) is mapped (mincore fails with ENOMEM otherwise).
bool is_mapped(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> resident((size + page_size() - 1) / page_size());
  return ::mincore(const_cast<std::uint8_t*>(data), size, resident.data()) == 0;
}

// The device may still write into a page whose detach the kernel driver refused: the arena
// then stays mapped for the life of the process, whichever way the session lets go of it, and
// each refusal is a warning naming the page.
TEST_F(HostSessionTest, AnArenaWhosePageCouldNotBeDetachedStaysMapped) {
  struct Case {
    const char* what;
    std::vector<package::HostPage> pages;  // attached in this order
    std::string attached;
    void (*let_go)(std::optional<HostSession>& session, const Device& device);
  };
  const Case cases[] = {
      {"release",
       {{1, 64}, {2, 5000}},
       "ok",
       [](std::optional<HostSession>& session, const Device&) { session.reset(); }},
      {"rollback of a failed attachment",
       {{1, 64}, {2, 5000}, {3, 0}},
       invalid("empty host buffer"),
       [](std::optional<HostSession>& session, const Device&) { session.reset(); }},
      {"move-assignment",
       {{1, 64}, {2, 5000}},
       "ok",
       [](std::optional<HostSession>& session, const Device& device) {
         *session = HostSession::create(device, HostExchange{}).value();
       }},
  };
  emulated_.fail_request(requests::kDetachHostBuffer, EIO);
  std::vector<std::span<const std::uint8_t>> arenas;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostExchange protocol;
    protocol.pages = c.pages;
    for (const package::HostPage& page : c.pages) protocol.attach_order.push_back(page.index);
    std::optional<HostSession> session = create(protocol);
    const std::span<const std::uint8_t> arena = steps(*session).arena();
    arenas.push_back(arena);
    const log::CapturingSink sink;
    EXPECT_EQ(outcome(steps(*session).attach()), c.attached);
    c.let_go(session, device());
    EXPECT_TRUE(is_mapped(arena.data(), arena.size()));
    session.reset();
    EXPECT_TRUE(is_mapped(arena.data(), arena.size()));
    std::vector<std::string> refused;
    for (const log::RecordedEvent& event : sink.find("host buffer detach failed")) {
      refused.push_back(event.field("index").value_or("none"));
    }
    EXPECT_EQ(refused, (std::vector<std::string>{"2", "1"}));
    ASSERT_EQ(outcome(device().detach_all_buffers()), "ok");
  }
  for (const std::span<const std::uint8_t> arena : arenas) {
    ::munmap(const_cast<std::uint8_t*>(arena.data()), arena.size());
  }
}

TEST_F(HostSessionTest, AnOrdinaryCallPlacesItsDataAndReturnsTheDeviceOutput) {
  log::CapturingSink sink(log::Level::debug);
  HostSession session = create(add_protocol());
  steps(session).set_write_jitter({std::mt19937_64(11), std::chrono::microseconds(150)});
  // Acknowledgement 0 starts the session; each call then takes three.
  const DeviceResponder responder(emulated_,
                                  {.answer = [](std::size_t number, const DevicePages& pages) {
                                    if (number % 3 == 0 && number > 0)
                                      add_program(number)(number, pages);
                                  }});
  ASSERT_EQ(outcome(session.start()), "ok");

  for (const std::uint8_t first : {1, 100}) {
    std::vector<std::uint8_t> input(16);
    for (std::size_t i = 0; i < 16; ++i) input[i] = static_cast<std::uint8_t>(first + i);
    const auto output = session.invoke("add", input);
    ASSERT_TRUE(output.has_value()) << output.error().debug();
    const auto sum = [&](std::size_t i) {
      return static_cast<std::uint8_t>(input[i] + input[8 + i]);
    };
    // Bytes 4 and 5 belong to no slice; the device never writes the second slice, so it keeps
    // the poison.
    EXPECT_EQ(*output, (std::vector<std::uint8_t>{sum(0), sum(1), sum(2), sum(3), 0, 0, 0xA5, 0xA5,
                                                  0xA5, 0xA5}));
  }
  const std::vector<Acknowledgement> seen = responder.acknowledgements();
  ASSERT_EQ(seen.size(), 7u);
  // At the first phase of each call the device finds the command word, the input and the
  // output areas poisoned again, whatever the previous call left there.
  for (const std::size_t first_phase : {1, 4}) {
    const Acknowledgement& phase = seen[first_phase];
    EXPECT_EQ(bytes_of(phase.pages.at(0), 16, 4), (std::vector<std::uint8_t>{1, 2, 0, 0}));
    EXPECT_EQ(phase.pages.at(1)[0], first_phase == 1 ? 1 : 100);
    EXPECT_EQ(phase.pages.at(1)[57], first_phase == 1 ? 16 : 115);
    EXPECT_EQ(bytes_of(phase.pages.at(2), 4096, 4), std::vector<std::uint8_t>(4, 0xA5));
    EXPECT_EQ(bytes_of(phase.pages.at(2), 10, 4), std::vector<std::uint8_t>(4, 0xA5));
  }

  const auto invoking = sink.find("invoking host exchange call");
  ASSERT_EQ(invoking.size(), 2u);
  EXPECT_EQ(invoking[0].level, log::Level::info);
  EXPECT_EQ(invoking[0].field("call"), "add");
  EXPECT_EQ(invoking[0].field("command"), "513");
  EXPECT_EQ(invoking[0].field("phases"), "3");
  const auto completed = sink.find("host exchange call completed");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].level, log::Level::info);
  EXPECT_EQ(completed[0].field("call"), "add");
  EXPECT_EQ(completed[0].field("output_bytes"), "10");
}

// "instant" without phases: 4 input bytes, 6 output bytes of which bytes 2 and 3 belong to no
// slice; the command page lies at arena offset 8192 with a 4096-byte system page.
HostExchange instant_protocol() {
  HostExchange protocol;
  protocol.pages = {{5, 100}, {6, page_size()}, {0, 64}};
  protocol.command_page = 0;
  protocol.command_offset = 16;
  HostCall instant;
  instant.name = "instant";
  instant.command = 513;
  instant.inputs = {{5, 0, 0, 4}};
  instant.outputs = {{6, 0, 0, 2}, {6, 8, 4, 2}};
  protocol.calls = {instant};
  return protocol;
}

TEST_F(HostSessionTest, ACallWithoutPhasesTouchesNoRegister) {
  // Without an attach order the session counts as attached from creation.
  HostSession session = create(instant_protocol());
  // A wait on 0x3030 would never end, a write would show.
  emulated_.write_register(kHostSyncRegister, 1);
  const auto output = session.invoke("instant", std::vector<std::uint8_t>{9, 8, 7, 6});
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{0xA5, 0xA5, 0, 0, 0xA5, 0xA5}));
  EXPECT_EQ(emulated_.read_register(kHostSyncRegister), 1u);
  EXPECT_EQ(emulated_.read_register(kMarkRegister), 0u);
  const std::size_t command = 2 * page_size() + 16;
  EXPECT_EQ(bytes_of(steps(session).arena(), command, 4), (std::vector<std::uint8_t>{1, 2, 0, 0}));
  EXPECT_EQ(bytes_of(steps(session).arena(), 0, 4), (std::vector<std::uint8_t>{9, 8, 7, 6}));
  emulated_.write_register(kHostSyncRegister, 0);
}

TEST_F(HostSessionTest, InvokeIntoWritesTheWholeOutputIntoTheCallersMemory) {
  HostSession session = create(instant_protocol());
  emulated_.write_register(kHostSyncRegister, 1);
  const std::vector<std::uint8_t> input = {9, 8, 7, 6};
  std::vector<std::uint8_t> output(6, 0x77);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(outcome(session.invoke_into("instant", input, output)), "ok");
    EXPECT_EQ(output, (std::vector<std::uint8_t>{0xA5, 0xA5, 0, 0, 0xA5, 0xA5}));
    output.assign(6, 0x77);
  }
  EXPECT_EQ(emulated_.read_register(kHostSyncRegister), 1u);
  emulated_.write_register(kHostSyncRegister, 0);
}

// The output buffer may hold the input: the input is in the pages before any output byte is
// written, the bytes no slice covers included.
TEST_F(HostSessionTest, InvokeIntoReadsAnInputThatSharesTheOutputsMemory) {
  HostSession session = create(instant_protocol());
  emulated_.write_register(kHostSyncRegister, 1);
  std::vector<std::uint8_t> buffer = {9, 8, 7, 6, 0x77, 0x77};
  const std::span<std::uint8_t> whole = buffer;
  ASSERT_EQ(outcome(session.invoke_into("instant", whole.first(4), whole)), "ok");
  EXPECT_EQ(bytes_of(steps(session).arena(), 0, 4), (std::vector<std::uint8_t>{9, 8, 7, 6}));
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0xA5, 0xA5, 0, 0, 0xA5, 0xA5}));
  emulated_.write_register(kHostSyncRegister, 0);
}

// A buffer of the wrong length, a wrong input after the call was planned, or an unknown call is
// refused before the caller's memory or the pages change, with its reason beside the text.
TEST_F(HostSessionTest, InvokeIntoRefusesWhatDoesNotFitBeforeWritingAnything) {
  HostSession session = create(instant_protocol());
  std::vector<std::uint8_t> planned(6);
  ASSERT_EQ(outcome(session.invoke_into("instant", std::vector<std::uint8_t>(4), planned)), "ok");
  std::ranges::fill(steps(session).arena_mut(), std::uint8_t{0});
  const struct {
    const char* name;
    std::size_t input;
    std::size_t output;
    std::string message;
    InvalidReason reason;
    std::uint64_t call_length;
  } cases[] = {
      {"instant", 4, 5, "instant gives 6 bytes of output", InvalidReason::output_length, 6},
      {"instant", 4, 7, "instant gives 6 bytes of output", InvalidReason::output_length, 6},
      {"instant", 4, 0, "instant gives 6 bytes of output", InvalidReason::output_length, 6},
      {"instant", 3, 6, "instant expects 4 bytes", InvalidReason::input_length, 4},
      {"other", 4, 6, "unknown host call other", InvalidReason::unknown_call, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::uint8_t> output(c.output, 0x77);
    const auto result = session.invoke_into(c.name, std::vector<std::uint8_t>(c.input, 1), output);
    EXPECT_EQ(outcome(result), invalid(c.message));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid device data: " + c.message);
    EXPECT_EQ(result.error().invalid_reason(), c.reason);
    EXPECT_EQ(result.error().call_length(), c.call_length);
    EXPECT_EQ(result.error().kind(), ErrorKind::invalid_input);
    EXPECT_TRUE(std::ranges::all_of(output, [](std::uint8_t b) { return b == 0x77; }));
    EXPECT_TRUE(std::ranges::all_of(steps(session).arena(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(HostSessionTest, CallsAreFoundByExactNameAndTheFirstOneWins) {
  HostExchange protocol;
  protocol.pages = {{0, 64}};
  for (const std::uint32_t command : {1u, 2u}) {
    HostCall call;
    call.name = "twice";
    call.command = command;
    protocol.calls.push_back(call);
  }
  HostSession session = create(protocol);
  for (const auto& input : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2}}) {
    EXPECT_EQ(outcome(session.invoke("Twice", input)), invalid("unknown host call Twice"));
  }
  ASSERT_EQ(outcome(session.invoke("twice", {})), "ok");
  EXPECT_EQ(steps(session).arena()[0], 1);
}

TEST_F(HostSessionTest, InvokeBeforeStartIsRefused) {
  HostSession session = create(add_protocol());
  EXPECT_EQ(outcome(session.invoke("add", std::vector<std::uint8_t>(16))),
            invalid("host session not attached"));
  const auto refused = session.invoke("nope", {});
  EXPECT_EQ(outcome(refused), invalid("host session not attached"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().invalid_reason(), InvalidReason::not_started);
}

// Tables that did not pass package validation, and a call whose output image the process
// cannot hold, are refused before any byte of the call moves and before any register is
// touched.
TEST_F(HostSessionTest, RefusesCallsThatDoNotFitBeforeWritingAnything) {
  struct Case {
    const char* what;
    void (*change)(HostExchange&);
    std::size_t input_size;
    std::string error;
  };
  const Case cases[] = {
      {"wrong input length", [](HostExchange&) {}, 15, invalid("add expects 16 bytes")},
      {"command word past its page", [](HostExchange& p) { p.command_offset = 61; }, 16,
       invalid("host call add: command word lies outside page 0")},
      {"command offset wraps", [](HostExchange& p) { p.command_offset = ~std::uint64_t{0} - 1; },
       16, invalid("host call add: command word lies outside page 0")},
      {"missing command page", [](HostExchange& p) { p.command_page = 9; }, 16,
       invalid("missing command page")},
      {"input past its page", [](HostExchange& p) { p.calls[0].inputs[1].page_offset = 93; }, 16,
       invalid("host call add: input slice 1 lies outside page 1")},
      {"missing output page", [](HostExchange& p) { p.calls[0].outputs[1].page = 9; }, 16,
       invalid("missing output page")},
      {"output past its page", [](HostExchange& p) { p.calls[0].outputs[0].page_offset = 4997; },
       16, invalid("host call add: output slice 0 lies outside page 2")},
      {"output image larger than memory",
       [](HostExchange& p) { p.calls[0].outputs[1].file_offset = std::uint64_t{1} << 63; }, 16,
       testing::io("allocate host call output", ENOMEM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostExchange protocol = add_protocol();
    protocol.attach_order.clear();
    c.change(protocol);
    HostSession session = create(protocol);
    emulated_.write_register(kHostSyncRegister, 1);
    EXPECT_EQ(outcome(session.invoke("add", std::vector<std::uint8_t>(c.input_size, 0x77))),
              c.error);
    EXPECT_TRUE(std::ranges::all_of(steps(session).arena(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(emulated_.read_register(kHostSyncRegister), 1u);
    emulated_.write_register(kHostSyncRegister, 0);
  }
}

TEST_F(HostSessionTest, APhaseTheDeviceNeverFinishesTimesOutNamingCallAndPhase) {
  HostSession session = create(add_protocol());
  // Acknowledgement 2 ends phase 1 of the first call.
  const DeviceResponder responder(emulated_, {.stall_at = 2});
  ASSERT_EQ(outcome(session.start()), "ok");
  EXPECT_EQ(outcome(session.invoke("add", std::vector<std::uint8_t>(16))),
            DriverError::timeout("host call add phase 1/3: device timeout: HSP register 0x3030: "
                                 "expected 0, observed 1")
                .debug());
  released_at_close_ = 3;  // the call's pages, left to the device
}

// A stop ends a phase the device has been silent on for 4 s. The device may still use the
// pages of the call: the session leaves them attached and mapped, and the kernel driver lets go
// of them when the node is closed.
TEST_F(HostSessionTest, AStopEndsAPhaseTheDeviceNeverFinishesAndLeavesItThePages) {
  std::optional<HostSession> session = create(add_protocol());
  const DeviceResponder responder(emulated_, {.stall_at = 2});
  ASSERT_EQ(outcome(session->start()), "ok");
  std::stop_source stop;
  device_->set_stop_token(stop.get_token());
  // Stops once the device sits on acknowledgement 2 (phase 1), which it never answers.
  const std::jthread stopper([&] {
    while (responder.acknowledgements().size() < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(
      outcome(session->invoke("add", std::vector<std::uint8_t>(16))),
      DriverError::cancelled("host call add phase 1/3: HSP register 0x3030: expected 0, observed 1")
          .debug());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  const std::vector<emulator::Attachment> pages = emulated_.attachments();
  ASSERT_EQ(pages.size(), 3u);
  session.reset();
  EXPECT_EQ(emulated_.attachments(), pages);
  // Still mapped: the device may write there.
  EXPECT_EQ(DevicePages(pages).read(pages[0].index).size(), pages[0].size);
  released_at_close_ = pages.size();
}

// A device that answers each phase, however late within its deadline and the grace a stop
// gives it, finishes the call a stop was requested in.
TEST_F(HostSessionTest, AStopLetsADeviceThatAnswersFinishTheCall) {
  HostSession session = create(add_protocol());
  const kiv::testing::ResponderAnswer add = add_program(3);
  const DeviceResponder responder(
      emulated_, {.answer = [&](std::size_t acknowledgement, const DevicePages& pages) {
        std::this_thread::sleep_for(std::chrono::milliseconds(acknowledgement == 0 ? 0 : 200));
        add(acknowledgement, pages);
      }});
  ASSERT_EQ(outcome(session.start()), "ok");
  std::stop_source stop;
  stop.request_stop();
  device_->set_stop_token(stop.get_token());
  const auto answered = session.invoke("add", std::vector<std::uint8_t>(16, 1));
  ASSERT_TRUE(answered.has_value()) << answered.error().debug();
  EXPECT_EQ(emulated_.attachments().size(), 3u);
}

std::vector<std::string> delays(const log::CapturingSink& sink) {
  std::vector<std::string> found;
  for (const log::RecordedEvent& event : sink.find("delaying host synchronization write")) {
    EXPECT_EQ(event.level, log::Level::trace);
    found.push_back(event.field("delay_micros").value_or("none"));
  }
  return found;
}

TEST_F(HostSessionTest, JitterDelaysEveryHostSynchronizationWrite) {
  HostSession session = create(add_protocol());
  {
    // Start-up mark, start-up acknowledgement, and one acknowledgement per phase.
    log::CapturingSink sink;
    steps(session).set_write_jitter({std::mt19937_64(5), std::chrono::microseconds(300)});
    const DeviceResponder responder(emulated_, {.answer = add_program(3)});
    ASSERT_EQ(outcome(session.start()), "ok");
    ASSERT_EQ(outcome(session.invoke("add", std::vector<std::uint8_t>(16))), "ok");
    const std::vector<std::string> drawn = delays(sink);
    ASSERT_EQ(drawn.size(), 5u);
    for (const std::string& delay : drawn) EXPECT_LE(std::stoul(delay), 300u);
  }
  // The same seed draws the same delays.
  const auto draw = [&](HostWriteJitter jitter, std::size_t count) {
    log::CapturingSink sink;
    HostSession other = create(HostExchange{});
    steps(other).set_write_jitter(std::move(jitter));
    for (std::size_t i = 0; i < count; ++i) steps(other).delay_host_write();
    return delays(sink);
  };
  const auto first = draw({std::mt19937_64(9), std::chrono::microseconds(50)}, 20);
  EXPECT_EQ(draw({std::mt19937_64(9), std::chrono::microseconds(50)}, 20), first);
  EXPECT_NE(std::ranges::count(first, "0"), 20);
  EXPECT_EQ(draw({std::mt19937_64(9), std::chrono::microseconds(0)}, 3),
            (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(draw({std::mt19937_64(9), std::chrono::microseconds(-5)}, 1),
            std::vector<std::string>{"0"});
}

TEST_F(HostSessionTest, WithoutJitterNothingIsDelayed) {
  log::CapturingSink sink;
  HostSession session = create(add_protocol());
  const DeviceResponder responder(emulated_, {.answer = add_program(3)});
  ASSERT_EQ(outcome(session.start()), "ok");
  ASSERT_EQ(outcome(session.invoke("add", std::vector<std::uint8_t>(16))), "ok");
  EXPECT_TRUE(delays(sink).empty());
}

}  // namespace
}  // namespace kiv::driver
