// The host side of the host-exchange protocol of one loaded application: the host pages laid
// out in one pinned arena and attached to the device, the start-up handshake with the device
// program, and the host calls, each run through its synchronization phases on HSP register
// 0x3030.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/driver/device.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/driver/host_buffer.hpp"
#include "kiv/driver/host_data.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

// A random delay before every host synchronization write, to shake out ordering faults
// between host and device: each delay is drawn uniformly from 0 to `max_delay` (inclusive,
// in whole microseconds; a negative maximum counts as 0).
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::chrono::nanoseconds max_delay;
};

// An ordinary call ready to be driven: a copy of the call, whose data is in the pages and whose
// command word is written, and its zero-filled output image. The image is made before anything
// is written, so that a call whose output the process cannot hold never reaches the device.
struct PreparedCall {
  package::HostCall call;
  std::vector<std::uint8_t> output;
};

class HostSession {
 public:
  // Lays the pages of `protocol` out in one zero-filled arena, in the order of
  // `protocol.pages`, each at the first multiple of the system page size after the previous
  // one (the arena is at least 1 byte). Touches no register. The device must outlive the
  // session.
  [[nodiscard]] static std::expected<HostSession, DriverError> create(
      const Device& device, package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&& other) noexcept;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Detaches the attached pages in reverse order of attachment, then frees the arena. Should
  // any detach of its pages have been refused, here or earlier, the device may still write
  // into the arena: it is then never handed back but stays mapped for the life of the process
  // (HostBuffer::abandon). Moving another session into this one lets go of the arena alike.
  ~HostSession();

  // The start-up handshake: 0x3044 set to 0x800, mark 1 on the HSP mark register, a wait for
  // 0x3030 to read 0, the pages attached, the device acknowledged and awaited once more.
  [[nodiscard]] std::expected<void, DriverError> start();
  // Detaches every buffer of the device, then attaches the pages in attach order, setting
  // 0x3044 to 0x800 before each. A failed attachment detaches the pages attached so far.
  [[nodiscard]] std::expected<void, DriverError> attach();
  // The jitter delay, then 1 written to HSP register 0x3030.
  [[nodiscard]] std::expected<void, DriverError> acknowledge_device();
  // Sleeps for a delay drawn from the jitter, when one is installed.
  void delay_host_write();
  void set_write_jitter(HostWriteJitter jitter) { write_jitter_ = std::move(jitter); }

  // Runs the named call with `input` and returns its output image: the ordinary path
  // (prepare, drive) or, for a call whose slices share page storage, the streaming one.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> invoke(
      std::string_view name, std::span<const std::uint8_t> input);
  // A copy of the named call and its output image, with its input copied into the pages, its
  // output areas poisoned and its command word written. A call whose tables do not fit the
  // arena, or whose output image the process cannot hold (Io "allocate host call output"), is
  // refused before anything is written.
  [[nodiscard]] std::expected<PreparedCall, DriverError> prepare(
      std::string_view name, std::span<const std::uint8_t> input);
  // The handshake of a prepared call, then its output.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> drive(PreparedCall prepared);
  // Every phase: wait for 0x3030 to read 0, acknowledge, wait for 0 again.
  [[nodiscard]] std::expected<void, DriverError> drive_handshake(const package::HostCall& call);
  // The call's command, 4 bytes little-endian at the command location, then a full barrier.
  [[nodiscard]] std::expected<void, DriverError> write_command(const package::HostCall& call);
  // Takes the streamed output out of the session and captures the output slices it does not
  // hold yet; without one, reads the whole output from the pages into a new image.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> collect(
      const package::HostCall& call);
  // The same, but without streamed output the pages are read into `output`, the call's
  // zero-filled output image, made before the call ran.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> collect(
      const package::HostCall& call, std::vector<std::uint8_t> output);
  // Writes the command word, then moves input batches into the pages and output batches into
  // the streamed output between the phases; returns a copy of the call for collect(). A
  // failure after the streamed output was set leaves none behind.
  [[nodiscard]] std::expected<package::HostCall, DriverError> invoke_streaming_deferred(
      std::string_view name, std::span<const std::uint8_t> input);

  const package::HostExchange& protocol() const { return protocol_; }
  const HostPageMap& pages() const { return pages_; }
  std::span<const std::uint8_t> arena() const { return storage_.bytes(); }
  const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }
  const std::optional<StreamedOutput>& streamed_output() const { return streamed_output_; }

 private:
  HostSession(const Device& device, package::HostExchange protocol, HostBuffer storage,
              HostPageMap pages)
      : device_(&device),
        protocol_(std::move(protocol)),
        storage_(std::move(storage)),
        pages_(std::move(pages)) {}

  void detach_pages() noexcept;
  // Detaches the pages, then lets go of the arena: unmapped, or abandoned after a refused
  // detach.
  void release() noexcept;
  // The streamed output, finished with the output slices it does not hold yet.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> finish_streamed_output(
      const package::HostCall& call);
  [[nodiscard]] std::expected<void, DriverError> require_attached() const;
  [[nodiscard]] std::expected<package::HostCall, DriverError> find_call(
      std::string_view name) const;
  // Refuses a call whose slices or command word do not fit the arena, or whose input image
  // has the wrong length, before any byte of it moves.
  [[nodiscard]] std::expected<void, DriverError> check_call(
      const package::HostCall& call, std::span<const std::uint8_t> input) const;
  // Arena offset of the command word.
  [[nodiscard]] std::expected<std::size_t, DriverError> command_location(
      const package::HostCall& call) const;
  [[nodiscard]] std::expected<void, DriverError> wait_device() const;
  // Acknowledges phase `phase` of the call and waits for the device to finish it.
  [[nodiscard]] std::expected<void, DriverError> finish_phase(const package::HostCall& call,
                                                              std::uint32_t phase);
  [[nodiscard]] std::expected<void, DriverError> run_streaming_phases(
      const package::HostCall& call, std::span<const std::uint8_t> input,
      std::span<const HostBatchRange> input_batches,
      std::span<const HostBatchRange> output_batches);

  const Device* device_;  // null once moved from
  package::HostExchange protocol_;
  HostBuffer storage_;
  HostPageMap pages_;
  std::vector<std::uint32_t> attached_pages_;
  bool detach_refused_ = false;  // a detach of a page was refused: the arena is never unmapped
  std::optional<HostWriteJitter> write_jitter_;
  std::optional<StreamedOutput> streamed_output_;
};

}  // namespace kiv::driver
