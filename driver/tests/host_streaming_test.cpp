// Streaming calls against the emulated device: which phase moves which batch, what the
// collection adds, phase counts beyond the schedule, and what a failed or refused streaming
// invocation leaves behind. A test-side responder plays the device program.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "host_session_fixture.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/log/capturing_sink.hpp"
#include "kiv/testing/device_responder.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

using kiv::testing::Acknowledgement;
using kiv::testing::DevicePages;
using kiv::testing::DeviceResponder;
using package::HostCall;
using package::HostExchange;
using registers::kHostSyncRegister;
using testing::invalid;
using testing::outcome;
using testing::steps;

constexpr std::uint8_t kScribble = 0xEE;

// Command word on page 0; the call's inputs and outputs share the first bytes of page 1, so
// the call streams. Attached as 0, 1.
HostExchange streaming_protocol(HostCall call) {
  HostExchange protocol;
  protocol.command_page = 0;
  protocol.command_offset = 8;
  protocol.pages = {{0, 64}, {1, 64}};
  protocol.attach_order = {0, 1};
  protocol.calls = {std::move(call)};
  return protocol;
}

// Two 8-byte inputs and two 8-byte outputs on the same bytes of page 1: I = 2, O = 2.
HostCall stream_call(std::uint32_t phases) {
  HostCall call;
  call.name = "stream";
  call.command = 0x33;
  call.phases = phases;
  call.inputs = {{1, 0, 0, 8}, {1, 8, 8, 8}};
  call.outputs = {{1, 0, 0, 8}, {1, 8, 8, 8}};
  return call;
}

std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

std::vector<std::uint8_t> inverted(std::vector<std::uint8_t> bytes) {
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(~byte);
  return bytes;
}

std::vector<std::uint8_t> range(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                                std::size_t size) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

// A device program for calls on page 1: at the end of phase `phase`, the 8 bytes at `offset`
// are replaced by their inversion (input turned into output); at the end of every phase
// listed in `scribbles`, page 1 bytes 0 to 15 are overwritten, so that an output captured
// late reads wrong. Phases count from the first call after the start-up acknowledgement.
struct Step {
  std::size_t phase;
  std::size_t offset;
};
kiv::testing::ResponderAnswer page_program(std::vector<Step> steps,
                                           std::vector<std::size_t> scribbles) {
  return [steps, scribbles](std::size_t number, const DevicePages& pages) {
    if (number == 0) return;
    const std::size_t phase = number - 1;
    for (const Step& step : steps) {
      if (step.phase != phase) continue;
      const std::vector<std::uint8_t> page = pages.read(1);
      pages.write(1, step.offset, inverted(range(page, step.offset, 8)));
    }
    if (std::ranges::find(scribbles, phase) != scribbles.end()) {
      pages.write(1, 0, std::vector<std::uint8_t>(16, kScribble));
    }
  };
}

using StreamingTest = testing::HostSessionTest;

TEST_F(StreamingTest, EachEvenPhaseMovesItsBatch) {
  log::CapturingSink sink(log::Level::debug);
  HostSession session = create(streaming_protocol(stream_call(10)));
  steps(session).set_write_jitter({std::mt19937_64(3), std::chrono::microseconds(100)});
  // I = 2, O = 2, 10 phases: inputs at phases 0 and 2, outputs captured at 6 and 8. The
  // device finishes output batch j by the end of phase 2 (I + j + 1) - 1.
  const DeviceResponder responder(emulated_, {.answer = page_program({{5, 0}, {7, 8}}, {9})});
  ASSERT_EQ(outcome(session.start()), "ok");
  const std::vector<std::uint8_t> input = counting(16, 1);
  const auto output = session.invoke("stream", input);
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  EXPECT_EQ(*output, inverted(input));
  EXPECT_FALSE(steps(session).streamed_output().has_value());

  const std::vector<Acknowledgement> seen = responder.acknowledgements();
  ASSERT_EQ(seen.size(), 11u);
  const auto page_at_phase = [&](std::size_t phase) { return seen[phase + 1].pages.at(1); };
  // The command word is in place from the first phase; the output areas are not poisoned.
  EXPECT_EQ(range(seen[1].pages.at(0), 8, 4), (std::vector<std::uint8_t>{0x33, 0, 0, 0}));
  EXPECT_EQ(range(page_at_phase(0), 0, 16),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(range(page_at_phase(1), 8, 8), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(range(page_at_phase(2), 0, 16), input);
  EXPECT_EQ(range(page_at_phase(5), 0, 16), input);

  const auto invoking = sink.find("invoking streaming host exchange call");
  ASSERT_EQ(invoking.size(), 1u);
  EXPECT_EQ(invoking[0].level, log::Level::info);
  EXPECT_EQ(invoking[0].field("call"), "stream");
  EXPECT_EQ(invoking[0].field("command"), "51");
  EXPECT_EQ(invoking[0].field("phases"), "10");
  EXPECT_TRUE(sink.find("host exchange call completed").empty());
  EXPECT_TRUE(sink.find("invoking host exchange call").empty());
}

TEST_F(StreamingTest, PhasesBeyondTheScheduleMoveNothing) {
  // I = 1, O = 1: input at phase 0, output captured at phase 4; even phases 6, 8 and 10 have
  // no batch. The device writes the output by the end of phase 3 and scribbles over it at
  // the end of every later odd phase.
  HostCall call;
  call.name = "long";
  call.command = 4;
  call.phases = 12;
  call.inputs = {{1, 0, 0, 8}};
  call.outputs = {{1, 0, 0, 8}};
  call.input_batch_ends = {1};
  call.output_batch_ends = {1};
  HostSession session = create(streaming_protocol(call));
  const DeviceResponder responder(emulated_, {.answer = page_program({{3, 0}}, {5, 7, 9, 11})});
  ASSERT_EQ(outcome(session.start()), "ok");
  const std::vector<std::uint8_t> input = counting(8, 20);
  const auto output = session.invoke("long", input);
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  EXPECT_EQ(*output, inverted(input));
  EXPECT_EQ(responder.count(), 13u);
}

TEST_F(StreamingTest, OnePhaseCopiesTheFirstInputBatchAndCollectionCapturesTheOutputs) {
  // Empty batch-end lists: every slice is a batch of its own.
  HostCall call = stream_call(1);
  call.outputs = {{1, 4, 0, 8}};
  HostSession session = create(streaming_protocol(call));
  const DeviceResponder responder(emulated_, {.answer = page_program({{0, 4}}, {})});
  ASSERT_EQ(outcome(session.start()), "ok");
  const std::vector<std::uint8_t> input = counting(16, 1);
  const auto output = session.invoke("stream", input);
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  // Bytes 4 to 7 are input bytes 4 to 7 inverted; 8 to 11 inverted zeros: input batch 1 is
  // never written.
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{0xFA, 0xF9, 0xF8, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF}));
  const std::size_t page_one = steps(session).pages().at(1).offset;
  EXPECT_EQ(range({steps(session).arena().begin(), steps(session).arena().end()}, page_one + 12, 4),
            std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(responder.count(), 2u);
}

TEST_F(StreamingTest, NoPhasesWritesTheCommandAndCollectsWhatThePagesHold) {
  HostSession session = create(streaming_protocol(stream_call(0)));
  {
    const DeviceResponder responder(emulated_);
    ASSERT_EQ(outcome(session.start()), "ok");
  }
  DevicePages(emulated_.attachments()).write(1, 0, counting(16, 100));
  // A wait on 0x3030 would never end, a write would show.
  emulated_.write_register(kHostSyncRegister, 1);
  const auto output = session.invoke("stream", counting(16, 1));
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  EXPECT_EQ(*output, counting(16, 100));  // no input was copied
  EXPECT_EQ(emulated_.read_register(kHostSyncRegister), 1u);
  EXPECT_EQ(steps(session).arena()[8], 0x33);
  emulated_.write_register(kHostSyncRegister, 0);
}

TEST_F(StreamingTest, InvokeIntoStreamsIntoTheCallersMemory) {
  HostSession session = create(streaming_protocol(stream_call(10)));
  const DeviceResponder responder(emulated_, {.answer = page_program({{5, 0}, {7, 8}}, {9})});
  ASSERT_EQ(outcome(session.start()), "ok");
  const std::vector<std::uint8_t> input = counting(16, 1);
  std::vector<std::uint8_t> output(16, 0x77);
  ASSERT_EQ(outcome(session.invoke_into("stream", input, output)), "ok");
  EXPECT_EQ(output, inverted(input));
  EXPECT_FALSE(steps(session).streamed_output().has_value());
  emulated_.write_register(kHostSyncRegister, 0);
}

// Output batches are written while later input batches are still to be read: an output that
// shares memory with the input is refused before anything is written; one that only borders
// it streams.
TEST_F(StreamingTest, InvokeIntoRefusesAnOutputSharingTheInputsMemory) {
  HostSession session = create(streaming_protocol(stream_call(10)));
  const DeviceResponder responder(emulated_, {.answer = page_program({{5, 0}, {7, 8}}, {9})});
  ASSERT_EQ(outcome(session.start()), "ok");
  std::vector<std::uint8_t> buffer = counting(40, 1);
  const std::span<std::uint8_t> whole = buffer;
  for (const std::size_t output_at : {0, 8, 15}) {
    SCOPED_TRACE(output_at);
    const auto result =
        session.invoke_into("stream", whole.first(16), whole.subspan(output_at, 16));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "invalid device data: stream streams its output while it reads its input: the "
              "output buffer must not share memory with the input");
    EXPECT_EQ(result.error().invalid_reason(), InvalidReason::shared_buffers);
    EXPECT_EQ(buffer, counting(40, 1));
  }
  ASSERT_EQ(outcome(session.invoke_into("stream", whole.first(16), whole.subspan(16, 16))), "ok");
  EXPECT_TRUE(std::ranges::equal(whole.subspan(16, 16), inverted(counting(16, 1))));
  emulated_.write_register(kHostSyncRegister, 0);
}

TEST_F(StreamingTest, CollectionAfterACompleteStreamCopiesNothingMore) {
  HostSession session = create(streaming_protocol(stream_call(10)));
  const DeviceResponder responder(emulated_, {.answer = page_program({{5, 0}, {7, 8}}, {})});
  ASSERT_EQ(outcome(session.start()), "ok");
  const std::vector<std::uint8_t> input = counting(16, 1);
  const auto call = steps(session).invoke_streaming_deferred("stream", input);
  ASSERT_TRUE(call.has_value()) << call.error().debug();
  ASSERT_TRUE(steps(session).streamed_output().has_value());
  EXPECT_EQ(steps(session).streamed_output()->captured, 2u);

  // A wrong input length is refused before anything changes.
  EXPECT_EQ(outcome(steps(session).invoke_streaming_deferred("stream", counting(15, 1))),
            invalid("stream expects 16 bytes"));
  ASSERT_TRUE(steps(session).streamed_output().has_value());
  EXPECT_TRUE(std::ranges::equal(steps(session).streamed_output()->image, inverted(input)));

  DevicePages(emulated_.attachments()).write(1, 0, std::vector<std::uint8_t>(16, kScribble));
  const auto output = steps(session).collect(*call);
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  EXPECT_EQ(*output, inverted(input));
  EXPECT_FALSE(steps(session).streamed_output().has_value());
}

TEST_F(StreamingTest, AFailedStreamLeavesNoOutputForALaterCollection) {
  HostSession session = create(streaming_protocol(stream_call(10)));
  // Acknowledgement 5 ends phase 4: the streamed image exists, no output batch is captured.
  const DeviceResponder responder(emulated_, {.stall_at = 5});
  ASSERT_EQ(outcome(session.start()), "ok");
  EXPECT_EQ(outcome(session.invoke("stream", counting(16, 1))),
            DriverError::timeout("host call stream phase 4/10: device timeout: HSP register "
                                 "0x3030: expected 0, observed 1")
                .debug());
  EXPECT_FALSE(steps(session).streamed_output().has_value());
  // A later collection reads the pages as for an ordinary call.
  HostCall other;
  other.name = "other";
  other.outputs = {{1, 0, 0, 2}};
  const auto output = steps(session).collect(steps(session).resolve(other, {}).value());
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{1, 2}));
  released_at_close_ = 2;  // the call's pages, left to the device
}

TEST_F(StreamingTest, RefusesTablesThatDoNotFitBeforeWritingAnything) {
  struct Case {
    const char* what;
    void (*change)(HostCall&);
    const char* message;
  };
  const Case cases[] = {
      {"output boundary past the slices",
       [](HostCall& c) {
         c.output_batch_ends = {1, 3};
       },
       "host call stream has invalid output batch boundary 3"},
      {"input boundary 0",
       [](HostCall& c) {
         c.input_batch_ends = {0, 2};
       },
       "host call stream has invalid input batch boundary 0"},
      {"input boundaries out of order",
       [](HostCall& c) {
         c.input_batch_ends = {2, 1};
       },
       "host call stream has invalid input batch boundary 1"},
      {"input batches that leave a slice out", [](HostCall& c) { c.input_batch_ends = {1}; },
       "host call stream input batches cover 1 of 2 slices"},
      {"input past its page", [](HostCall& c) { c.inputs[1].page_offset = 60; },
       "host call stream: input slice 1 lies outside page 1"},
      {"output on a missing page", [](HostCall& c) { c.outputs[0].page = 5; },
       "missing output page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostCall call = stream_call(4);
    c.change(call);
    HostExchange protocol = streaming_protocol(call);
    protocol.attach_order.clear();  // attached from creation
    HostSession session = create(protocol);
    emulated_.write_register(kHostSyncRegister, 1);
    EXPECT_EQ(outcome(steps(session).invoke_streaming_deferred("stream", counting(16, 1))),
              invalid(c.message));
    EXPECT_FALSE(steps(session).streamed_output().has_value());
    EXPECT_TRUE(std::ranges::all_of(steps(session).arena(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(emulated_.read_register(kHostSyncRegister), 1u);
    emulated_.write_register(kHostSyncRegister, 0);
  }
}

}  // namespace
}  // namespace kiv::driver
