// The host side of the host-exchange protocol of one loaded application: the host pages laid
// out in one pinned arena and attached to the device, the start-up handshake with the device
// program, and the host calls, each run through its synchronization phases on HSP register
// 0x3030.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

class KIV_EXPORT HostSession {
 public:
  // Lays the pages of `protocol` out in one zero-filled arena, page-aligned in the package's
  // order. Touches no register. The device must outlive the session.
  // Error kinds: invalid_input (pages that cannot be laid out), io (mapping the arena).
  [[nodiscard]] static std::expected<HostSession, DriverError> create(
      const Device& device, package::HostExchange protocol);

  // Release detaches the attached pages in reverse order of attachment, then frees the arena,
  // or keeps it mapped should a detach have been refused (HostPageArena). After a call left
  // unfinished (its handshake failed: a timeout, or a stop while the device was silent) the
  // device may still use the pages: they stay attached and the arena mapped, for the kernel
  // driver to let go of when the device's node is closed.
  HostSession(HostSession&&) noexcept;
  HostSession& operator=(HostSession&&) noexcept;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // The start-up handshake: 0x3044 set to 0x800, mark 1 on the HSP mark register, a wait for
  // 0x3030 to read 0, the pages attached, the device acknowledged and awaited once more.
  // Error kinds: io (attaching a page), timeout, cancelled.
  [[nodiscard]] std::expected<void, DriverError> start();

  // Runs the named call with `input` and returns its output image: the ordinary path
  // or, for a call whose slices share page storage, the streaming one.
  // Error kinds: invalid_input (an unknown call, a wrong input length, a session not started,
  // each with its InvalidReason, and tables that do not fit), io (an output image the process
  // cannot hold), timeout, cancelled.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> invoke(
      std::string_view name, std::span<const std::uint8_t> input);
  // The same with the output image written into `output`, which must be exactly the call's
  // output length (Invalid "<call> gives <n> bytes of output" before anything is written
  // otherwise). A call is resolved against the pages on its first use and kept, so calls into
  // the same memory allocate nothing. `output` may be `input` itself, or share memory with it,
  // except for a call that streams: that is refused before anything is written (Invalid, reason
  // shared_buffers). On failure `output` holds no complete answer.
  // Error kinds: those of invoke, without io.
  [[nodiscard]] std::expected<void, DriverError> invoke_into(std::string_view name,
                                                             std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> output);

  const package::HostExchange& protocol() const;

  // The bytes of host memory a session of `protocol` maps and fills at once (its page arena),
  // without mapping anything; Invalid "host page arena is too large" when the layout does not
  // fit in the address space.
  // Error kinds: invalid_input.
  [[nodiscard]] static std::expected<std::size_t, DriverError> arena_bytes(
      const package::HostExchange& protocol);
  // Whether an arena of `size` bytes can be mapped and filled: Invalid "host page arena of N
  // bytes is larger than the M bytes of memory this machine has" (or "... than the process's
  // address space limit of M bytes") when it cannot. create() checks the same.
  // Error kinds: invalid_input.
  [[nodiscard]] static std::expected<void, DriverError> check_arena_fits(std::size_t size);

 private:
  friend class HostSessionSteps;
  // The arena, the calls' plans, the streamed output and the steps (host_session_state.hpp).
  class KIV_HIDDEN State;

  explicit HostSession(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace kiv::driver
