/*
 * Runs named calls on a device through shared host pages, with one synchronization register as the
 * signal for whose turn it is. HostSession forwards to State, which owns the arena, the protocol
 * tables and the plans. start() has to attach the pages before a call is accepted. A call is first
 * turned into a plan, kept for later inputs of the same length, and then takes one of two paths:
 * all input before the phases and all output after them, or batches moved between the phases. In
 * both, the arena is marked as held by the device from the first phase until the last is answered.
 */
#include "host_session_state.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host_data.hpp"
#include "kiv/base/try.hpp"
#include "kiv/log/log.hpp"
#include "kiv/package/host_call_slices.hpp"
#include "little_endian.hpp"
#include "registers.hpp"
#include "resolved_call.hpp"
#include "sync_marks.hpp"
#include "wait_failure.hpp"

namespace kiv::driver {
namespace {

using package::HostCall;

constexpr std::string_view kTarget = "kiv_driver";
// Has the same value as the acknowledge mark but goes out another way: start() sends it with
// set_mark, while acknowledgements are written to kHostSyncRegister.
constexpr std::uint32_t kStartupHandOverMark = 1;
constexpr std::uint32_t kAcknowledgeMark = 1;
// A device that answers each phase of a call within this long of the host's acknowledgement is
// still answering: a stop request lets it finish the call. One silent for longer is given up,
// its pages left to it (HostPageArena::hold_for_device).
constexpr std::chrono::seconds kAnsweringPhase{4};

bool overlap(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // An empty range lying inside the other would pass the comparison below, so it is answered
  // first.
  if (a.empty() || b.empty()) return false;
  const std::less<const std::uint8_t*> before;
  // The ranges are half open: bytes 0 to 9 and 10 to 19 do not overlap, but a second range
  // starting at 9 does. std::less orders pointers into unrelated buffers, which the built-in <
  // does not promise.
  return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

}  // namespace

// Nothing in a plan depends on the input's bytes, only on their number, so it can be run again
// with other data of the same length.
struct HostSession::State::CallPlan {
  ResolvedCall call;
  // Compared by plan_call() to decide whether the kept plan still applies.
  std::size_t input_length = 0;
  bool streams = false;
  // Bytes of the output image no slice writes: a caller's memory gets zeros there.
  std::vector<ImageRange> uncovered;
  // Each batch is a half-open range of positions in call.inputs; output_batches does the same for
  // call.outputs.
  std::vector<HostBatchRange> input_batches;  // for a streaming call only
  std::vector<HostBatchRange> output_batches;
};

// plans_ is sized from the member protocol_, not from the parameter, which has been moved from by
// then. This relies on protocol_ being declared before plans_. Each slot starts out null.
HostSession::State::State(const Device& device, package::HostExchange protocol, HostPageArena arena)
    : device_(&device),
      protocol_(std::move(protocol)),
      arena_(std::move(arena)),
      plans_(protocol_.calls.size()) {}

HostSession::HostSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and the destructor are defaulted here because std::unique_ptr needs the
// complete State to delete it.
HostSession::HostSession(HostSession&&) noexcept = default;
HostSession& HostSession::operator=(HostSession&&) noexcept = default;
HostSession::~HostSession() = default;

std::expected<HostSession, DriverError> HostSession::create(const Device& device,
                                                            package::HostExchange protocol) {
  // The arena is made from the protocol's tables before the protocol is moved into the state. Both
  // the arena and the state keep a pointer to the device, so it has to outlive the session.
  HostPageArena arena =
      KIV_TRY(HostPageArena::create(device, protocol.pages, protocol.attach_order));
  return HostSession(std::make_unique<State>(device, std::move(protocol), std::move(arena)));
}

std::expected<void, DriverError> HostSession::start() {
  return state_->start();
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::invoke(
    std::string_view name, std::span<const std::uint8_t> input) {
  return state_->invoke(name, input);
}

std::expected<void, DriverError> HostSession::invoke_into(std::string_view name,
                                                          std::span<const std::uint8_t> input,
                                                          std::span<std::uint8_t> output) {
  return state_->invoke_into(name, input, output);
}

const package::HostExchange& HostSession::protocol() const {
  return state_->protocol_;
}

// The length includes the padding that brings each page to a page boundary, so it can exceed the
// sum of the page sizes. Nothing is mapped, which lets a caller pass the result to
// check_arena_fits() before creating a session.
std::expected<std::size_t, DriverError> HostSession::arena_bytes(
    const package::HostExchange& protocol) {
  return KIV_TRY(HostPageArena::layout(protocol.pages)).size;
}

std::expected<void, DriverError> HostSession::check_arena_fits(std::size_t size) {
  return HostPageArena::check_fits(size);
}

// The attachment sits between two exchanges: the host hands over with the startup mark and waits
// for the register to read 0, attaches the pages, then acknowledges and waits for 0 again. These
// waits use the default grace of zero, so a stop request does not let them run on as it does
// within a call.
std::expected<void, DriverError> HostSession::State::start() {
  log::info(kTarget, "starting host exchange session",
            log::field("startup_mark", protocol_.startup_mark));
  device_->trace_operation("session start");
  KIV_TRY(device_->write_config(registers::kStreamingConfig, registers::kStreamingConfigValue));
  delay_host_write();
  KIV_TRY(device_->set_mark(kStartupHandOverMark));
  KIV_TRY(wait_device());
  KIV_TRY(attach());
  KIV_TRY(acknowledge_device());
  KIV_TRY(wait_device());
  log::info(kTarget, "host exchange session started");
  return {};
}

std::expected<void, DriverError> HostSession::State::attach() {
  log::info(kTarget, "attaching host exchange pages",
            log::field("pages", protocol_.attach_order.size()));
  return arena_.attach(protocol_.attach_order);
}

std::expected<void, DriverError> HostSession::State::acknowledge_device() {
  delay_host_write();
  return device_->write_sync_mark(registers::kHostSyncRegister, kAcknowledgeMark);
}

void HostSession::State::delay_host_write() {
  if (!write_jitter_) return;
  // The cast drops fractions of a microsecond, so a maximum of 1500 ns draws 0 or 1. Raising
  // negative values to 0 matters because the count is made unsigned next, where -5 would become an
  // enormous delay.
  const auto max_micros = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(write_jitter_->max_delay).count());
  std::uniform_int_distribution<std::uint64_t> distribution(0,
                                                            static_cast<std::uint64_t>(max_micros));
  const std::uint64_t delay_micros = distribution(write_jitter_->rng);
  log::trace(kTarget, "delaying host synchronization write",
             log::field("delay_micros", delay_micros));
  std::this_thread::sleep_for(std::chrono::microseconds(delay_micros));
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::State::invoke(
    std::string_view name, std::span<const std::uint8_t> input) {
  KIV_TRY(require_attached());
  // The plan belongs to plans_ and stays valid until plan_call() replaces that slot.
  const CallPlan& plan = *KIV_TRY(plan_call(name, input));
  std::vector<std::uint8_t> output = KIV_TRY(make_output_image(plan.call.output_length));
  KIV_TRY(run(plan, input, output));
  return output;
}

std::expected<void, DriverError> HostSession::State::invoke_into(
    std::string_view name, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  KIV_TRY(require_attached());
  const CallPlan& plan = *KIV_TRY(plan_call(name, input));
  // The length has to match exactly, as the slices and gaps of the plan are offsets into an image
  // of this size. The error carries the right length for the caller.
  if (output.size() != plan.call.output_length) {
    return std::unexpected(DriverError::invalid(
        fmt::format("{} gives {} bytes of output", name, plan.call.output_length),
        InvalidReason::output_length, plan.call.output_length));
  }
  // Output written while later input is still to be read would change that input.
  if (plan.streams && overlap(input, output)) {
    return std::unexpected(DriverError::invalid(
        fmt::format("{} streams its output while it reads its input: the output buffer must not "
                    "share memory with the input",
                    name),
        InvalidReason::shared_buffers));
  }
  return run(plan, input, output);
}

std::expected<const HostSession::State::CallPlan*, DriverError> HostSession::State::plan_call(
    std::string_view name, std::span<const std::uint8_t> input) {
  const auto found = std::ranges::find(protocol_.calls, name, &HostCall::name);
  if (found == protocol_.calls.end()) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name),
                                                InvalidReason::unknown_call));
  }
  // Plans are found by the call's position in the protocol, so protocol_.calls must not be
  // reordered or resized once the session exists.
  std::unique_ptr<CallPlan>& kept =
      plans_[static_cast<std::size_t>(found - protocol_.calls.begin())];
  if (kept && kept->input_length == input.size()) return kept.get();
  // Resolving again with a wrong length gives the error that names the right one.
  CallPlan plan{.call = KIV_TRY(resolve(*found, input)),
                .input_length = input.size(),
                .streams = host_call_reuses_storage(*found),
                .uncovered = {},
                .input_batches = {},
                .output_batches = {}};
  plan.uncovered = uncovered_output(plan.call);
  // Other calls leave both batch lists empty, and their batch tables are not checked.
  if (plan.streams) {
    plan.input_batches = KIV_TRY(
        checked_batch_ranges(*found, found->input_batch_ends, found->inputs.size(), "input"));
    plan.output_batches = KIV_TRY(
        checked_batch_ranges(*found, found->output_batch_ends, found->outputs.size(), "output"));
  }
  // Stored only once every step has succeeded, so a refused input leaves an earlier plan in place.
  kept = std::make_unique<CallPlan>(std::move(plan));
  return kept.get();
}

std::expected<void, DriverError> HostSession::State::run(const CallPlan& plan,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<std::uint8_t> output) {
  const ResolvedCall& call = plan.call;
  if (plan.streams) {
    // Zeroing before any input is read does no harm here: invoke_into() has refused a shared
    // buffer, and invoke() supplies a fresh image.
    zero_uncovered(plan, output);
    KIV_TRY(stream(plan, input, StreamedOutput{{}, output, 0}));
    // Picks up the slices not captured during the phases. The returned vector is empty, since the
    // bytes went straight to `output`.
    finish_streamed_output(call);
    return {};
  }
  copy_input(arena_.bytes_mut(), call, input);
  // After the input is in the pages: an output buffer may be the input buffer.
  zero_uncovered(plan, output);
  // Has to come before the handshake, or it could overwrite results the device has already
  // written. If the handshake then fails, `output` has had its gaps zeroed but receives no slices.
  poison_output(arena_.bytes_mut(), call);
  write_command(call);
  KIV_TRY(drive_handshake(call.call));
  copy_output(arena_.bytes(), call, output);
  log::info(kTarget, "host exchange call completed", log::field("call", call.call.name),
            log::field("output_bytes", output.size()));
  return {};
}

void HostSession::State::zero_uncovered(const CallPlan& plan, std::span<std::uint8_t> output) {
  for (const ImageRange& gap : plan.uncovered) {
    // A gap with offset 8 and size 4 clears bytes 8 to 11. The output has to be as long as the
    // plan says, as nothing is checked here.
    std::fill_n(output.begin() + static_cast<std::ptrdiff_t>(gap.offset), gap.size, 0);
  }
}

std::expected<void, DriverError> HostSession::State::drive_handshake(const HostCall& call) {
  log::info(kTarget, "invoking host exchange call", log::field("call", call.name),
            log::field("command", call.command), log::field("phases", call.phases));
  // Until the last phase is answered the device may use the pages.
  arena_.hold_for_device(true);
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    trace_phase(call, phase);
    // An error returned from inside the loop skips the reset below, so the arena stays held and
    // its release leaves the memory mapped and the pages attached.
    KIV_TRY(wait_device(kAnsweringPhase));
    KIV_TRY(finish_phase(call, phase));
  }
  arena_.hold_for_device(false);
  return {};
}

// On the ordinary path the input is already in the pages when this runs. A streaming call writes
// its command first, and its batches get a fence of their own.
void HostSession::State::write_command(const ResolvedCall& call) {
  store_le32(arena_.bytes_mut().data() + call.command_offset, call.call.command);
  // The command word and every input byte before it are visible before the next register
  // write tells the device to look.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::State::collect(
    const ResolvedCall& call) {
  if (streamed_output_) return finish_streamed_output(call);
  return copy_output(arena_.bytes(), call);
}

std::vector<std::uint8_t> HostSession::State::finish_streamed_output(const ResolvedCall& call) {
  // Requires a streamed output to be set. Emptying the member first means the next collection
  // cannot find this image again.
  StreamedOutput streamed = std::move(*std::exchange(streamed_output_, std::nullopt));
  // Slices are captured in order, so the count is also the next position: with 2 of 5 captured,
  // slices 2, 3 and 4 are read from the pages now.
  for (std::size_t position = streamed.captured; position < call.outputs.size(); ++position) {
    capture_output_slice(arena_.bytes(), call.outputs[position], streamed.image);
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(streamed.owned);
}

std::expected<ResolvedCall, DriverError> HostSession::State::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  KIV_TRY(require_attached());
  const CallPlan& plan = *KIV_TRY(plan_call(name, input));
  std::vector<std::uint8_t> image = KIV_TRY(make_output_image(plan.call.output_length));
  const std::span<std::uint8_t> view = image;  // the moved vector keeps its bytes
  KIV_TRY(stream(plan, input, StreamedOutput{std::move(image), view, 0}));
  // Returned as a copy, so collect() does not depend on a kept plan that a later call may replace.
  return plan.call;
}

std::expected<void, DriverError> HostSession::State::stream(const CallPlan& plan,
                                                            std::span<const std::uint8_t> input,
                                                            StreamedOutput output) {
  // Has to be set before the phases run, as they capture through this member.
  streamed_output_ = std::move(output);
  // A partial image left behind would be finished by the next collection, whatever call
  // that is for.
  if (auto ran = run_streaming_phases(plan.call, input, plan.input_batches, plan.output_batches);
      !ran) {
    streamed_output_.reset();
    return std::unexpected(std::move(ran.error()));
  }
  return {};
}

std::expected<void, DriverError> HostSession::State::run_streaming_phases(
    const ResolvedCall& call, std::span<const std::uint8_t> input,
    std::span<const HostBatchRange> input_batches, std::span<const HostBatchRange> output_batches) {
  const HostCall& tables = call.call;
  write_command(call);
  log::info(kTarget, "invoking streaming host exchange call", log::field("call", tables.name),
            log::field("command", tables.command), log::field("phases", tables.phases));
  // Even phase 2k moves input batch k while k < I, nothing at k = I, and output batch
  // k - I - 1 while that batch exists; later even phases and all odd ones move nothing.
  const std::size_t input_count = input_batches.size();
  arena_.hold_for_device(true);
  // With 2 input and 2 output batches, phases 0 and 2 move the inputs, 4 moves nothing, and 6 and
  // 8 capture outputs 0 and 1. If the call has only 8 phases, phase 8 is not reached and
  // finish_streamed_output() reads the second output batch.
  for (std::uint32_t phase = 0; phase < tables.phases; ++phase) {
    trace_phase(tables, phase);
    // Batches move only between this wait and the acknowledgement in finish_phase(), while the
    // device is waiting for the host. Moved outside that window, they could be read or overwritten
    // halfway.
    KIV_TRY(wait_device(kAnsweringPhase));
    if (phase % 2 == 0) {
      const std::size_t k = phase / 2;
      if (k < input_count) {
        const HostBatchRange batch = input_batches[k];
        for (std::size_t position = batch.begin; position < batch.end; ++position) {
          copy_input_slice(arena_.bytes_mut(), call.inputs[position], input);
        }
      } else if (k > input_count && k - input_count - 1 < output_batches.size()) {
        // Testing k > input_count first keeps the unsigned subtraction from going below zero at k
        // = input_count.
        const HostBatchRange batch = output_batches[k - input_count - 1];
        for (std::size_t position = batch.begin; position < batch.end; ++position) {
          capture_output_slice(arena_.bytes(), call.outputs[position], streamed_output_->image);
          // Counts slices, not batches, because finish_streamed_output() resumes at a slice
          // position.
          ++streamed_output_->captured;
        }
      }
      // Makes the copied input visible before the register write that lets the device go on.
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    KIV_TRY(finish_phase(tables, phase));
  }
  arena_.hold_for_device(false);
  return {};
}

std::expected<void, DriverError> HostSession::State::require_attached() const {
  // Comparing counts is enough, since attach() adds one entry for each page in order and stops at
  // the first failure.
  if (arena_.attached().size() != protocol_.attach_order.size()) {
    return std::unexpected(
        DriverError::invalid("host session not attached", InvalidReason::not_started));
  }
  return {};
}

// Takes the call by value because it is moved into the result; the protocol's own entry stays
// whole for later use.
std::expected<ResolvedCall, DriverError> HostSession::State::resolve(
    HostCall call, std::span<const std::uint8_t> input) const {
  return resolve_host_call(arena_.pages(), arena_.bytes().size(), protocol_, std::move(call),
                           input.size());
}

void HostSession::State::trace_phase(const HostCall& call, std::uint32_t phase) const {
  // Without a trace the operation name is not even formatted.
  if (RegisterTrace* trace = device_->register_trace(); trace != nullptr) {
    trace->set_operation(fmt::format("call {} phase {}", call.name, phase));
  }
}

std::expected<void, DriverError> HostSession::State::wait_device(
    std::chrono::nanoseconds stop_grace) const {
  // kMarkTimeout is passed for every wait, while the stop grace differs: zero during startup,
  // kAnsweringPhase within a call.
  return device_->wait_mark(registers::kHostSyncRegister, 0, kMarkTimeout, stop_grace);
}

std::expected<void, DriverError> HostSession::State::finish_phase(const HostCall& call,
                                                                  std::uint32_t phase) {
  KIV_TRY(acknowledge_device());
  if (auto waited = wait_device(kAnsweringPhase); !waited) {
    // Phases count from 0, so the last of 5 is reported as 4/5. Only this second wait names the
    // call and phase; a failed acknowledgement is returned as it came.
    return std::unexpected(wait_failure(
        fmt::format("host call {} phase {}/{}", call.name, phase, call.phases), waited.error()));
  }
  return {};
}

}  // namespace kiv::driver
