// The inside of a host session: its device, tables, page arena, the plans of its calls, the
// output a streaming call collects, and the steps the public operations are made of.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "host_data.hpp"
#include "host_page_arena.hpp"
#include "kiv/driver/host_session.hpp"
#include "resolved_call.hpp"

namespace kiv::driver {

// A random delay before every host synchronization write, to shake out ordering faults
// between host and device: each delay is drawn uniformly from 0 to `max_delay` (inclusive,
// in whole microseconds; a negative maximum counts as 0).
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::chrono::nanoseconds max_delay;
};

class HostSession::State {
 public:
  // A call resolved against the arena, with its batches when it streams: made on the call's
  // first use with an input of the right length, and kept.
  struct CallPlan;
  // Output collected by a streaming invocation: the call's output image (the caller's memory,
  // or `owned`) and how many of its output slices it holds. Batches are captured in order, so
  // those are always the first `captured` slices.
  struct StreamedOutput {
    std::vector<std::uint8_t> owned;
    std::span<std::uint8_t> image;
    std::size_t captured = 0;
  };

  State(const Device& device, package::HostExchange protocol, HostPageArena arena);

  // What the public operations of HostSession do.
  [[nodiscard]] std::expected<void, DriverError> start();
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> invoke(
      std::string_view name, std::span<const std::uint8_t> input);
  [[nodiscard]] std::expected<void, DriverError> invoke_into(std::string_view name,
                                                             std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> output);
  void set_write_jitter(HostWriteJitter jitter) { write_jitter_ = std::move(jitter); }

  // Logs the page count, then attaches the pages in attach order (HostPageArena::attach).
  [[nodiscard]] std::expected<void, DriverError> attach();
  // The jitter delay, then 1 written to HSP register 0x3030.
  [[nodiscard]] std::expected<void, DriverError> acknowledge_device();
  // Sleeps for a delay drawn from the jitter, when one is installed.
  void delay_host_write();

  // The named call's plan for `input` (made now on its first use, or after a use with an input
  // of the wrong length, which it refuses), before any byte moves.
  [[nodiscard]] std::expected<const CallPlan*, DriverError> plan_call(
      std::string_view name, std::span<const std::uint8_t> input);
  // Runs a planned call with `output`, an image of its output length that holds zeros where no
  // output slice writes: the ordinary
  // path (input copied into the pages, output areas poisoned, command word written, every
  // phase driven, output read from the pages) or the streaming one.
  [[nodiscard]] std::expected<void, DriverError> run(const CallPlan& plan,
                                                     std::span<const std::uint8_t> input,
                                                     std::span<std::uint8_t> output);
  // Zeros in `output` where no output slice of the call writes.
  static void zero_uncovered(const CallPlan& plan, std::span<std::uint8_t> output);
  // Every phase: wait for 0x3030 to read 0, acknowledge, wait for 0 again.
  [[nodiscard]] std::expected<void, DriverError> drive_handshake(const package::HostCall& call);
  // The call's command, 4 bytes little-endian at the command word's place, then a full barrier.
  void write_command(const ResolvedCall& call);
  // Takes the streamed output out of the session and captures the output slices it does not
  // hold yet; without one, reads the whole output from the pages into a new image. A streamed
  // output is collected with the call that streamed it.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> collect(
      const ResolvedCall& call);
  // Writes the command word, then moves input batches into the pages and output batches into
  // the streamed output between the phases; returns the resolved call for collect(). A
  // failure after the streamed output was set leaves none behind.
  [[nodiscard]] std::expected<ResolvedCall, DriverError> invoke_streaming_deferred(
      std::string_view name, std::span<const std::uint8_t> input);

  // Sets `output` as the streamed output, then writes the command word and moves the batches
  // between the phases; a failure leaves no streamed output behind.
  [[nodiscard]] std::expected<void, DriverError> stream(const CallPlan& plan,
                                                        std::span<const std::uint8_t> input,
                                                        StreamedOutput output);
  // Finishes the streamed output with the output slices it does not hold yet, and takes it out
  // of the session; returns its owned image (empty when it streamed into the caller's memory).
  std::vector<std::uint8_t> finish_streamed_output(const ResolvedCall& call);
  [[nodiscard]] std::expected<void, DriverError> require_attached() const;
  // The call resolved against the arena for an input image of `input`'s length
  // (resolve_host_call), before any byte of it moves.
  [[nodiscard]] std::expected<ResolvedCall, DriverError> resolve(
      package::HostCall call, std::span<const std::uint8_t> input) const;
  // Names phase `phase` of `call` as the operation of the traced accesses that follow.
  void trace_phase(const package::HostCall& call, std::uint32_t phase) const;
  // Waits for 0x3030 to read 0; a stop request ends the wait once it has gone on for
  // `stop_grace` (Device::wait_mark).
  [[nodiscard]] std::expected<void, DriverError> wait_device(
      std::chrono::nanoseconds stop_grace = std::chrono::nanoseconds::zero()) const;
  // Acknowledges phase `phase` of the call and waits for the device to finish it.
  [[nodiscard]] std::expected<void, DriverError> finish_phase(const package::HostCall& call,
                                                              std::uint32_t phase);
  [[nodiscard]] std::expected<void, DriverError> run_streaming_phases(
      const ResolvedCall& call, std::span<const std::uint8_t> input,
      std::span<const HostBatchRange> input_batches,
      std::span<const HostBatchRange> output_batches);

  const Device* device_;
  package::HostExchange protocol_;
  // Holds the pages' attachments: they are detached before the arena goes.
  HostPageArena arena_;
  std::optional<HostWriteJitter> write_jitter_;
  std::optional<StreamedOutput> streamed_output_;
  // By position in the protocol's calls.
  std::vector<std::unique_ptr<CallPlan>> plans_;
};

}  // namespace kiv::driver
