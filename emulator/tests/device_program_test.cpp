// The device program: a program loaded into tile 0, answering a host played by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.hpp"

namespace kiv::emulator {
namespace {

// out[j] = in[j mod n] ^ bits 24..31 of (j + key) * 2654435761, written independently of the
// emulator's own code.
std::vector<std::uint8_t> xor_reference(const std::vector<std::uint8_t>& input, std::size_t length,
                                        std::uint32_t key) {
  std::vector<std::uint8_t> output(length);
  // When the input is shorter than the output it is read again from its start, and an empty input
  // counts as zero bytes. The product wraps at 32 bits and only its top byte is used: j = 0 with
  // key 1 gives 0x9E3779B1, so 0x9E.
  for (std::size_t j = 0; j < length; ++j) {
    const std::uint32_t product = (static_cast<std::uint32_t>(j) + key) * 0x9E3779B1u;
    output[j] = (input.empty() ? 0 : input[j % input.size()]) ^ (product >> 24);
  }
  return output;
}

// Byte i is seed + 13i modulo 256. As 13 is odd, no value repeats within 256 bytes, so in the
// 128-byte inputs a byte read from the wrong position cannot match the right one by chance.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

// Each command word selects one call of two_page_program; call_of finds the call by it.
constexpr std::uint32_t kXor = 1;
constexpr std::uint32_t kChecksum = 2;
constexpr std::uint32_t kRunning = 3;
constexpr std::uint32_t kEvenBytes = 4;
constexpr std::uint32_t kStreaming = 5;

// The batch ends are not parameters here: a streaming call gets them set afterwards.
ProgramCall make_call(std::uint32_t command, std::uint32_t phases, Operation operation,
                      std::uint32_t key, std::vector<ProgramSlice> inputs,
                      std::vector<ProgramSlice> outputs) {
  ProgramCall call;
  call.command = command;
  call.phases = phases;
  call.operation = operation;
  call.key = key;
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  return call;
}

// Two pages, attached page 3 first; one call per operation and a streaming call whose input
// batches share bytes, as do its output batches and its inputs and outputs.
TileProgram two_page_program() {
  TileProgram program;
  // The order matters as well as the contents: page 3 comes before page 1, so attaching by rising
  // index is a detectable mistake.
  program.pages = {{3, 8192}, {1, 4096}};
  program.command_page = 1;
  program.command_offset = 8;
  // A slice reads as page, offset in the page, offset in the call's data, and length. The kXor
  // input is 100 bytes from the start of page 3 followed by 28 bytes from offset 64 of page 1, 128
  // in all; its output is two slices of 64.
  program.calls = {
      make_call(kXor, 2, Operation::xor_position, 0x5A, {{3, 0, 0, 100}, {1, 64, 100, 28}},
                {{3, 4096, 0, 64}, {1, 1024, 64, 64}}),
      make_call(kChecksum, 1, Operation::checksum, 0, {{3, 200, 0, 6}}, {{1, 2048, 0, 8}}),
      make_call(kRunning, 1, Operation::running_xor, 0, {{3, 300, 0, 4}}, {{1, 2100, 0, 4}}),
      make_call(kEvenBytes, 1, Operation::even_bytes, 0, {{3, 400, 0, 4}}, {{1, 2200, 0, 4}}),
      make_call(kStreaming, 10, Operation::xor_position, 9, {{3, 0, 0, 64}, {3, 0, 64, 64}},
                {{3, 0, 0, 64}, {3, 0, 64, 64}}),
  };
  // Each entry is the index one past a batch's last slice, so {1, 2} makes slice 0 the first batch
  // and slice 1 the second. All of them lie on bytes 0 to 63 of page 3, which is why the phase at
  // which a batch moves decides the answer. These lines rely on the streaming call being the last
  // in the list.
  program.calls.back().input_batch_ends = {1, 2};
  program.calls.back().output_batch_ends = {1, 2};
  return program;
}

// The command must belong to the program, since the search result is dereferenced without a check
// for the end. The reference points into `program` and lasts only while its list of calls is left
// as it is.
const ProgramCall& call_of(const TileProgram& program, std::uint32_t command) {
  return *std::ranges::find(program.calls, command, &ProgramCall::command);
}

// Starts each test with the program loaded and the session's start-up already answered, so the
// first call a test makes is the session's first.
class DeviceProgramCalls : public DeviceProgramTest {
 protected:
  void SetUp() override {
    load(two_page_program());
    ASSERT_TRUE(start());
  }
  // Looks in program_, the host's own idea of the program, which a test may set apart from what
  // the device runs.
  const ProgramCall& call(std::uint32_t command) { return call_of(program_, command); }
};

TEST_F(DeviceProgramCalls, AnswersEachOperation) {
  const std::vector<std::uint8_t> input = pattern(128, 1);
  EXPECT_EQ(invoke(call(kXor), input), xor_reference(input, 128, 0x5A));

  const std::string foobar = "foobar";
  // FNV-1a of "foobar" is 0xbf9cf968, little-endian and repeated.
  EXPECT_EQ(invoke(call(kChecksum), std::vector<std::uint8_t>(foobar.begin(), foobar.end())),
            (std::vector<std::uint8_t>{0x68, 0xF9, 0x9C, 0xBF, 0x68, 0xF9, 0x9C, 0xBF}));

  // The session's third and fourth calls: the key moves on with every call before.
  const std::vector<std::uint8_t> zeros(4);
  // Two calls came before, so with key 0 byte j is the top byte of (j + 2) * 0x9E3779B1: the
  // factors 2, 3, 4 and 5 give 0x3C, 0xDA, 0x78 and 0x17.
  EXPECT_EQ(invoke(call(kRunning), zeros), (std::vector<std::uint8_t>{0x3C, 0xDA, 0x78, 0x17}));
  // One call later the sequence has moved by one: the factors are now 3 to 6, so three bytes
  // return one place earlier and 0xB5 is new.
  EXPECT_EQ(invoke(call(kRunning), zeros), (std::vector<std::uint8_t>{0xDA, 0x78, 0x17, 0xB5}));

  // Only the even bytes are written: the odd ones keep the host's poison.
  EXPECT_EQ(invoke(call(kEvenBytes), zeros), (std::vector<std::uint8_t>{0x00, 0xA5, 0x3C, 0xA5}));
  expect_clean();
}

TEST_F(DeviceProgramCalls, StreamsEachBatchAtItsPhase) {
  const std::vector<std::uint8_t> input = pattern(128, 7);
  EXPECT_EQ(stream(call(kStreaming), input), xor_reference(input, 128, 9));
  // The repeat must give the same bytes: this operation uses key 9 as it stands, unlike
  // running_xor, whose key moves on with the calls.
  EXPECT_EQ(stream(call(kStreaming), input), xor_reference(input, 128, 9));
  expect_clean();
}

TEST_F(DeviceProgramCalls, BatchesMovedAtOtherPhasesGiveWrongAnswers) {
  const std::vector<std::uint8_t> input = pattern(128, 7);
  const std::vector<std::uint8_t> right = xor_reference(input, 128, 9);
  // A batch, named by direction and number, that is taken out of phase `from` and put into phase
  // `to`.
  struct Mistake {
    const char* name;
    BatchMove move;
    std::uint32_t from;
    std::uint32_t to;
  };
  // Input batch k moves at phase 2k, output batch j at phase 2(2 + j + 1).
  for (const Mistake& mistake :
       {Mistake{"input 1 early", {true, 1}, 2, 0}, Mistake{"input 1 late", {true, 1}, 2, 4},
        Mistake{"output 0 early", {false, 0}, 6, 4}, Mistake{"output 0 late", {false, 0}, 6, 8}}) {
    // A fresh correct schedule for each mistake, so that only one batch is out of place at a time.
    auto schedule = streaming_schedule(call(kStreaming));
    std::erase_if(schedule[mistake.from], [&](const BatchMove& move) {
      return move.input == mistake.move.input && move.batch == mistake.move.batch;
    });
    // The batch goes ahead of those already listed for that phase. Output 0 moved from 6 to 8, for
    // example, joins output 1 on the same 64 bytes, so the first batch's answer is no longer there
    // to be collected.
    schedule[mistake.to].insert(schedule[mistake.to].begin(), mistake.move);
    const auto output = stream(call(kStreaming), input, schedule);
    // The device still answers every phase; only the bytes are wrong.
    ASSERT_TRUE(output) << mistake.name;
    EXPECT_NE(*output, right) << mistake.name;
  }
  // The mistakes leave nothing behind in the session: the correct schedule gives the right answer
  // again.
  EXPECT_EQ(stream(call(kStreaming), input), right);
  // Moving data at the wrong phase is no violation of the protocol, so comparing the output is the
  // only way to notice it.
  expect_clean();
}

TEST_F(DeviceProgramCalls, MisplacedSliceGivesAWrongAnswer) {
  const std::vector<std::uint8_t> input = pattern(128, 3);
  // A copy, so that program_ and the loaded program keep the right offset.
  ProgramCall misplaced = call(kXor);
  // The host now places the 28 bytes at offset 65 of page 1 while the device reads from 64, so
  // position 101 receives the byte meant for position 100.
  misplaced.inputs[1].page_offset += 1;
  const auto output = invoke(misplaced, input);
  ASSERT_TRUE(output);
  EXPECT_NE(*output, xor_reference(input, 128, 0x5A));
  expect_clean();
}

TEST_F(DeviceProgramCalls, NewSessionCountsCallsAgain) {
  const std::vector<std::uint8_t> zeros(4);
  const auto first = invoke(call(kRunning), zeros);
  // Moves the call count on, so that the comparison below can tell a restarted count from a
  // continued one.
  ASSERT_TRUE(invoke(call(kRunning), zeros));
  ASSERT_TRUE(start());
  // With the count back at zero the factors are 0 to 3 again; had it continued, they would start
  // at 2.
  EXPECT_EQ(invoke(call(kRunning), zeros), first);
  expect_clean();
}

// --- loading ---

class DeviceProgramLoad : public DeviceProgramTest {};

TEST_F(DeviceProgramLoad, CorruptedOperationIsRefusedAndRunsNothing) {
  std::vector<std::uint8_t> image = encode_tile_program(two_page_program());
  image[36 + 16 + 8] = 9;  // the first call's operation
  load_image(image);
  EXPECT_EQ(violations_after(1),
            (std::vector<std::string>{"emulated tile program in tile 0 refused: call 0 has the "
                                      "unknown operation 9"}));
  // Only raw bytes were loaded, so the host's program and page buffers are filled in by hand
  // before it can attempt a start-up.
  program_ = two_page_program();
  for (const ProgramPage& page : program_.pages) pages_.try_emplace(page.index, page.size);
  // A refused program never clears the mark, so the wait has to run out; the short patience keeps
  // the test quick.
  EXPECT_FALSE(start(program_.pages, 0x800, kShortPatience));
  // The refusal itself is already the first entry, hence the look at the last one.
  EXPECT_EQ(device.violations().back(),
            "session start-up (mark 1 on 0x302C), but no emulated tile program runs: the emulated "
            "tile program in tile 0 was refused");
}

TEST_F(DeviceProgramLoad, CorruptedKeyGivesAWrongAnswer) {
  TileProgram corrupted = two_page_program();
  // Turns the key 0x5A into 0x4A. The program stays well formed, so it loads and runs without
  // complaint.
  corrupted.calls[0].key ^= 0x10;
  load(corrupted);
  program_ = two_page_program();  // what the host believes was loaded
  ASSERT_TRUE(start());
  const std::vector<std::uint8_t> input = pattern(128, 1);
  const auto output = invoke(call_of(program_, kXor), input);
  ASSERT_TRUE(output);
  EXPECT_NE(*output, xor_reference(input, 128, 0x5A));
  // The device cannot know which key was meant, so a wrong key shows in the output and not in the
  // violations.
  expect_clean();
}

TEST_F(DeviceProgramLoad, WithoutProgramTheStartTimesOutAndTheAuditSaysWhy) {
  struct Case {
    std::vector<std::uint8_t> image;
    std::uint32_t tile;
    std::string why;
  };
  // The first image fills tile 0 with something that is no program; the second holds a valid
  // program but goes to tile 64, leaving tile 0 empty.
  for (const Case& loaded :
       {Case{testing::tile_image(0, 1), 0, "no emulated tile program in tile 0"},
        Case{encode_tile_program(two_page_program()), 64, "tile 0 was not loaded"}}) {
    load_image(loaded.image, loaded.tile);
    program_ = two_page_program();
    // On the second pass the buffers exist already and try_emplace leaves them as they are.
    for (const ProgramPage& page : program_.pages) pages_.try_emplace(page.index, page.size);
    EXPECT_FALSE(start(program_.pages, 0x800, kShortPatience));
    EXPECT_EQ(
        device.violations().back(),
        "session start-up (mark 1 on 0x302C), but no emulated tile program runs: " + loaded.why);
    // Nothing answered the session's marks: the next load starts from clear registers.
    node.write(kMarkRegister, 0);
    node.write(kHostSyncRegister, 0);
  }
}

// --- start-up ---

struct StartUpCase {
  // What the host attaches, in that order, the value it gives 0x3044, and the complete list of
  // violations expected from it.
  const char* name;
  std::vector<ProgramPage> attached;
  std::uint32_t config;
  std::vector<std::string> violations;
};

class DeviceProgramStartUp : public DeviceProgramTest,
                             public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(DeviceProgramStartUp, ChecksTheAttachedPages) {
  load(two_page_program());
  // Gives the host a buffer for index 9, which the program does not have, for the case that
  // attaches an extra one.
  pages_.try_emplace(9, 4096);
  // The device answers the start-up whatever it found.
  ASSERT_TRUE(start(GetParam().attached, GetParam().config));
  EXPECT_EQ(device.violations(), GetParam().violations);
}

// Each case departs in one respect from the correct start-up, which attaches page 3 with 8192
// bytes, then page 1 with 4096, while 0x3044 holds 0x800. The register is checked at each
// attachment, so a wrong value is reported once per page.
INSTANTIATE_TEST_SUITE_P(
    Departures, DeviceProgramStartUp,
    ::testing::Values(
        StartUpCase{"order",
                    {{1, 4096}, {3, 8192}},
                    0x800,
                    {"start-up: pages attached in the order [1, 3], the program's is [3, 1]"}},
        StartUpCase{"size",
                    {{3, 8192}, {1, 2048}},
                    0x800,
                    {"start-up: page 1 is attached with 2048 bytes, the program's page has 4096"}},
        StartUpCase{"missing", {{3, 8192}}, 0x800, {"start-up: page 1 is not attached"}},
        StartUpCase{"0x3044",
                    {{3, 8192}, {1, 4096}},
                    0,
                    {"start-up: page 3 was attached while 0x3044 held 0x0, expected 0x800",
                     "start-up: page 1 was attached while 0x3044 held 0x0, expected 0x800"}},
        StartUpCase{"extra buffer",
                    {{3, 8192}, {1, 4096}, {9, 4096}},
                    0x800,
                    {"start-up: buffer 9 is attached but is no page of the program"}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "extra
      // buffer" becomes "extra_buffer".
      std::string name = info.param.name;
      std::ranges::replace_if(
          name, [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

// --- the protocol checker ---

class DeviceProgramChecks : public DeviceProgramTest {
 protected:
  // Loads without starting a session, because some of these tests need the device as it is before
  // the start-up.
  void SetUp() override { load(two_page_program()); }
  const ProgramCall& call(std::uint32_t command) { return call_of(program_, command); }
};

TEST_F(DeviceProgramChecks, AcknowledgementBeforeTheStartUpIsNotAnswered) {
  write_command(kXor);
  EXPECT_FALSE(phase(kShortPatience));
  EXPECT_EQ(violations_after(1),
            (std::vector<std::string>{"host call started before the host pages were attached: "
                                      "0x3030 acknowledged before the session start-up (mark 1 on "
                                      "0x302C)"}));
}

TEST_F(DeviceProgramChecks, CallWithAPageMissingIsNotAnswered) {
  ASSERT_TRUE(start());
  ASSERT_EQ(node.request(kDetachBuffer, std::uint64_t{3}), 0);
  // The outputs are still poisoned (the third argument), which leaves the detached page as the
  // only thing wrong with the call.
  EXPECT_FALSE(invoke(call(kXor), pattern(128, 0), true, kShortPatience));
  EXPECT_EQ(violations_after(1),
            (std::vector<std::string>{"host call started before the host pages were attached: "
                                      "page 3 is not attached"}));
}

TEST_F(DeviceProgramChecks, UnknownCommandWordIsNotAnswered) {
  ASSERT_TRUE(start());
  ProgramCall unknown = call(kXor);
  // Only the command word changes; the slices and phases stay those of a valid call.
  unknown.command = 77;
  EXPECT_FALSE(invoke(unknown, pattern(128, 0), true, kShortPatience));
  EXPECT_EQ(violations_after(1),
            (std::vector<std::string>{"unknown command word 77 at the start of a host call"}));
}

TEST_F(DeviceProgramChecks, OutputNotPoisoned) {
  ASSERT_TRUE(start());
  const std::vector<std::uint8_t> input = pattern(128, 2);
  // Without the poison the call is still answered, and correctly: the checker reports the omission
  // but does not stop the program.
  EXPECT_EQ(invoke(call(kXor), input, false), xor_reference(input, 128, 0x5A));
  // Byte 4096 of page 3 is where output slice 0 begins. The call yields a single entry although it
  // has two output slices.
  EXPECT_EQ(device.violations(),
            (std::vector<std::string>{"command 1, phase 0 of 2: output slice 0 is not poisoned: "
                                      "byte 4096 of page 3 holds 0"}));
}

TEST_F(DeviceProgramChecks, MarkOtherThanOne) {
  node.write(kMarkRegister, 5);
  EXPECT_EQ(violations_after(1),
            (std::vector<std::string>{
                "mark 5 on 0x302C while the application runs; a session starts with mark 1"}));
}

// A call the host leaves in flight, the program still expecting phases of it, is a violation
// once the session ends, and stands in the audit while it lasts.
struct InFlightCase {
  // Becomes the test's name unchanged, so it may hold only letters, digits and underscores.
  const char* name;
  // Ends the session in some way, or leaves it running.
  void (*end)(OpenNode& node);
  std::string violation;
};

class CallLeftInFlight : public DeviceProgramTest,
                         public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(CallLeftInFlight, IsAViolation) {
  load(two_page_program());
  ASSERT_TRUE(start());
  // The program's call runs 2 phases; the host drives one.
  ProgramCall short_call = call_of(program_, kXor);
  // Shortens the host's copy alone. Its single phase is answered, so invoke succeeds while the
  // device still waits for the second.
  short_call.phases = 1;
  ASSERT_TRUE(invoke(short_call, pattern(128, 6)));
  GetParam().end(node);
  // The audit, unlike the recorded violations alone, also covers the case in which the session is
  // still running, so one check serves all cases.
  EXPECT_EQ(device.audit().violations, std::vector<std::string>{GetParam().violation});
}

// Detaching every buffer is expected to give the same single entry as detaching page 1, not one
// entry per page.
INSTANTIATE_TEST_SUITE_P(
    SessionEnds, CallLeftInFlight,
    ::testing::Values(
        InFlightCase{
            "page_detached",
            [](OpenNode& node) { ASSERT_EQ(node.request(kDetachBuffer, std::uint64_t{1}), 0); },
            "command 1 left in flight after 1 of its 2 phases: page 1 was detached"},
        InFlightCase{
            "every_buffer_detached",
            [](OpenNode& node) { ASSERT_EQ(node.request(kDetachAllBuffers, std::uint64_t{0}), 0); },
            "command 1 left in flight after 1 of its 2 phases: page 1 was detached"},
        InFlightCase{"new_session",
                     [](OpenNode& node) {
                       // The device records the violation before it clears the mark.
                       node.write(kMarkRegister, 1);
                       ASSERT_EQ(node.wait_for(kMarkRegister, [](auto v) { return v == 0; }), 0u);
                     },
                     "command 1 left in flight after 1 of its 2 phases: a new session started"},
        InFlightCase{"still_attached", [](OpenNode&) {},
                     "command 1 left in flight after 1 of its 2 phases"}),
    [](const auto& info) { return std::string(info.param.name); });

class EndingProgram : public DeviceProgramTest {};

TEST_F(EndingProgram, AcknowledgementAfterTheEndIsNotAnswered) {
  TileProgram program = two_page_program();
  // The limit counts calls within a session: the first checksum is answered and the second, though
  // correct in itself, is not.
  program.end_after_calls = 1;
  load(program);
  ASSERT_TRUE(start());
  ASSERT_TRUE(invoke(call_of(program_, kChecksum), pattern(6, 0)));
  EXPECT_FALSE(invoke(call_of(program_, kChecksum), pattern(6, 0), true, kShortPatience));
  EXPECT_EQ(violations_after(1),
            (std::vector<std::string>{
                "0x3030 acknowledged after the program ended: it runs 1 call(s) a session"}));
}

class SlowProgram : public DeviceProgramTest {
 protected:
  SlowProgram() : DeviceProgramTest(options_with([](Options& o) { o.answer_delay = 10ms; })) {}
};

TEST_F(SlowProgram, AnswersEachPhaseLate) {
  load(two_page_program());
  ASSERT_TRUE(start());
  const std::vector<std::uint8_t> input = pattern(128, 4);
  // Taken after the start-up, so that only the call's own phases count towards the time.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke(call_of(program_, kXor), input), xor_reference(input, 128, 0x5A));
  // Two phases, each answered 10 ms late, take at least 20 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 20ms);
  expect_clean();
}

// The answer delay of 10 ms holds phase 0 open long enough for the host to acknowledge a second
// time before the register returns to 0.
TEST_F(SlowProgram, AcknowledgementBeforeZeroIsAViolationAndTheNextPhase) {
  load(two_page_program());
  ASSERT_TRUE(start());
  const ProgramCall& xor_call = call_of(program_, kXor);
  const std::vector<std::uint8_t> input = pattern(128, 4);
  prepare(xor_call, input);
  acknowledge();
  // The device claimed phase 0 and has not answered yet: the host acknowledges again.
  ASSERT_EQ(node.wait_for(kHostSyncRegister, [](auto v) { return v == kHostSyncClaimed; }),
            kHostSyncClaimed);
  acknowledge();
  // The early acknowledgement was taken as the one for phase 1, so both phases have run and the
  // output below is complete and right.
  ASSERT_TRUE(device_idle());
  std::vector<std::uint8_t> output(128);
  capture_output(xor_call, output);
  EXPECT_EQ(output, xor_reference(input, 128, 0x5A));
  EXPECT_EQ(device.violations(),
            (std::vector<std::string>{
                "command 1, phase 0 of 2: 0x3030 acknowledged again before it read 0"}));
}

// --- faults ---

class StallingProgram : public DeviceProgramTest {
 protected:
  StallingProgram()
      : DeviceProgramTest(options_with([](Options& o) {
          // Call and phase both count from zero: this is the second phase of the second call.
          o.stall_at_phase = PhaseStall{1, 1};
        })) {}
};

TEST_F(StallingProgram, NeverClearsTheChosenPhase) {
  load(two_page_program());
  ASSERT_TRUE(start());
  const ProgramCall& xor_call = call_of(program_, kXor);
  // Call 0 runs through; the stall waits for call 1, whose phase 0 below is still answered.
  ASSERT_TRUE(invoke(xor_call, pattern(128, 0)));
  prepare(xor_call, pattern(128, 0));
  EXPECT_TRUE(phase());
  EXPECT_FALSE(phase(kShortPatience));
  // The device took the acknowledgement but never wrote the 0 that would end the phase.
  EXPECT_EQ(node.read(kHostSyncRegister), kHostSyncClaimed);
  EXPECT_TRUE(device.violations().empty());
}

class StallingFirstCall : public DeviceProgramTest {
 protected:
  StallingFirstCall()
      : DeviceProgramTest(options_with([](Options& o) {
          // The very first phase of the first call, so the host never gets an answer to a call.
          o.stall_at_phase = PhaseStall{0, 0};
        })) {}
};

// The device, not the host, left the stalled call in flight.
TEST_F(StallingFirstCall, LeavesNoCallInFlightForTheAudit) {
  load(two_page_program());
  ASSERT_TRUE(start());
  prepare(call_of(program_, kXor), pattern(128, 0));
  EXPECT_FALSE(phase(kShortPatience));
  EXPECT_EQ(node.read(kHostSyncRegister), kHostSyncClaimed);
  EXPECT_TRUE(device.audit().violations.empty());
}

// The device may still use the pages of the call it stalled: detaching one under it is the
// host's doing.
TEST_F(StallingFirstCall, APageDetachedUnderTheStalledCallIsAViolation) {
  load(two_page_program());
  ASSERT_TRUE(start());
  prepare(call_of(program_, kXor), pattern(128, 0));
  EXPECT_FALSE(phase(kShortPatience));
  ASSERT_EQ(node.request(kDetachBuffer, std::uint64_t{1}), 0);
  // The stalled phase counts as the 1 of 2, since the device claimed it even though it never
  // finished it.
  EXPECT_EQ(violations_after(1),
            (std::vector<std::string>{"command 1 left in flight after 1 of its 2 phases, stalled "
                                      "by the device: page 1 was detached"}));
}

class SilentProgram : public DeviceProgramTest {
 protected:
  SilentProgram()
      : DeviceProgramTest(options_with([](Options& o) { o.skip_output_of_call = 0; })) {}
};

TEST_F(SilentProgram, LeavesTheChosenCallsOutputUnwritten) {
  load(two_page_program());
  ASSERT_TRUE(start());
  const std::vector<std::uint8_t> input = pattern(128, 5);
  // The phases are answered as usual, but all 128 bytes still hold the host's poison, 0xA5.
  EXPECT_EQ(invoke(call_of(program_, kXor), input), std::vector<std::uint8_t>(128, 0xA5));
  // Only call 0 is affected; the same input sent again gets its answer.
  EXPECT_EQ(invoke(call_of(program_, kXor), input), xor_reference(input, 128, 0x5A));
  expect_clean();
}

class NoProgram : public DeviceProgramTest {
 protected:
  NoProgram() : DeviceProgramTest(options_with([](Options& o) { o.no_program = true; })) {}
};

TEST_F(NoProgram, RunsNoneWhateverTileZeroHolds) {
  load(two_page_program());
  EXPECT_FALSE(start(program_.pages, 0x800, kShortPatience));
  // The complete list: the program that was loaded is valid, so no refusal appears beside the
  // start-up entry.
  EXPECT_EQ(device.violations(),
            (std::vector<std::string>{"session start-up (mark 1 on 0x302C), but no emulated tile "
                                      "program runs: the device was told to run none"}));
}

}  // namespace
}  // namespace kiv::emulator
