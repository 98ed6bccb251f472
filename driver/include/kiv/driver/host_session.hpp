// The host side of the host-exchange protocol of one loaded application: the host pages laid
// out in one pinned arena and attached to the device, the start-up handshake with the device
// program, and the host calls, each run through its synchronization phases on HSP register
// 0x3030.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/driver/device.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/driver/host_page_arena.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

// A random delay before every host synchronization write, to shake out ordering faults
// between host and device: each delay is drawn uniformly from 0 to `max_delay` (inclusive,
// in whole microseconds; a negative maximum counts as 0).
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::chrono::nanoseconds max_delay;
};

// Defined with the session's implementation.
struct ResolvedCall;
struct HostBatchRange;

class HostSession {
 public:
  // Lays the pages of `protocol` out in one zero-filled arena (HostPageArena::create). Touches
  // no register. The device must outlive the session.
  [[nodiscard]] static std::expected<HostSession, DriverError> create(
      const Device& device, package::HostExchange protocol);

  // Release detaches the attached pages in reverse order of attachment, then frees the arena,
  // or keeps it mapped should a detach have been refused (HostPageArena).
  HostSession(HostSession&&) noexcept = default;
  HostSession& operator=(HostSession&&) noexcept = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession() = default;

  // The start-up handshake: 0x3044 set to 0x800, mark 1 on the HSP mark register, a wait for
  // 0x3030 to read 0, the pages attached, the device acknowledged and awaited once more.
  [[nodiscard]] std::expected<void, DriverError> start();

  // Runs the named call with `input` and returns its output image: the ordinary path
  // (prepare, drive) or, for a call whose slices share page storage, the streaming one.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> invoke(
      std::string_view name, std::span<const std::uint8_t> input);

  void set_write_jitter(HostWriteJitter jitter) { write_jitter_ = std::move(jitter); }
  const package::HostExchange& protocol() const { return protocol_; }

 private:
  friend class HostSessionSteps;

  // An ordinary call ready to be driven.
  struct PreparedCall;
  // Output collected by a streaming invocation: the call's output image and how many of its
  // output slices it holds. Batches are captured in order, so those are always the first
  // `captured` slices.
  struct StreamedOutput {
    std::vector<std::uint8_t> image;
    std::size_t captured = 0;
  };

  HostSession(const Device& device, package::HostExchange protocol, HostPageArena arena)
      : device_(&device), protocol_(std::move(protocol)), arena_(std::move(arena)) {}

  // Logs the page count, then attaches the pages in attach order (HostPageArena::attach).
  [[nodiscard]] std::expected<void, DriverError> attach();
  // The jitter delay, then 1 written to HSP register 0x3030.
  [[nodiscard]] std::expected<void, DriverError> acknowledge_device();
  // Sleeps for a delay drawn from the jitter, when one is installed.
  void delay_host_write();

  // The named call resolved for `input`, with its input copied into the pages, its output
  // areas poisoned and its command word written, and its zero-filled output image. A call
  // whose tables do not fit the arena, or whose output image the process cannot hold (Io
  // "allocate host call output"), is refused before anything is written.
  [[nodiscard]] std::expected<PreparedCall, DriverError> prepare(
      std::string_view name, std::span<const std::uint8_t> input);
  // The handshake of a prepared call, then its output.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> drive(PreparedCall prepared);
  // Every phase: wait for 0x3030 to read 0, acknowledge, wait for 0 again.
  [[nodiscard]] std::expected<void, DriverError> drive_handshake(const package::HostCall& call);
  // The call's command, 4 bytes little-endian at the command word's place, then a full barrier.
  void write_command(const ResolvedCall& call);
  // Takes the streamed output out of the session and captures the output slices it does not
  // hold yet; without one, reads the whole output from the pages into a new image. A streamed
  // output is collected with the call that streamed it.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> collect(
      const ResolvedCall& call);
  // The same, but without streamed output the pages are read into `output`, the call's
  // zero-filled output image, made before the call ran.
  [[nodiscard]] std::vector<std::uint8_t> collect(const ResolvedCall& call,
                                                  std::vector<std::uint8_t> output);
  // Writes the command word, then moves input batches into the pages and output batches into
  // the streamed output between the phases; returns the resolved call for collect(). A
  // failure after the streamed output was set leaves none behind.
  [[nodiscard]] std::expected<ResolvedCall, DriverError> invoke_streaming_deferred(
      std::string_view name, std::span<const std::uint8_t> input);

  // The streamed output, finished with the output slices it does not hold yet.
  std::vector<std::uint8_t> finish_streamed_output(const ResolvedCall& call);
  [[nodiscard]] std::expected<void, DriverError> require_attached() const;
  [[nodiscard]] std::expected<package::HostCall, DriverError> find_call(
      std::string_view name) const;
  // The call resolved against the arena for an input image of `input`'s length
  // (resolve_host_call), before any byte of it moves.
  [[nodiscard]] std::expected<ResolvedCall, DriverError> resolve(
      package::HostCall call, std::span<const std::uint8_t> input) const;
  [[nodiscard]] std::expected<void, DriverError> wait_device() const;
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
};

}  // namespace kiv::driver
