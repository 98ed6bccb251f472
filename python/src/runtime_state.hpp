// What a kiv.Runtime and its kiv.HostSession objects hold: the open runtime, its host sessions
// and the device thread they run on (device_access.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "device_access.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::python {

// `runtime`, `sessions` and the closes asked are touched on the device thread only,
// `sessions_made` and `exit_hook` with the GIL held.
struct RuntimeState {
  std::optional<runtime::Runtime> runtime;                // empty once closed
  std::map<std::uint64_t, driver::HostSession> sessions;  // the open ones, by SessionState::id
  std::uint64_t sessions_made = 0;                        // GIL held
  // Closes asked from inside an operation (a log handler, or a finalizer Python runs there):
  // carried out when the operation ends, so that nothing it uses goes away under it.
  bool close_asked = false;
  std::vector<std::uint64_t> sessions_to_close;
  // Registered with atexit: closes the runtime when the interpreter exits.
  pybind11::object exit_hook;
  DeviceAccess access;  // last, so that its thread ends before the device is released

  runtime::Runtime& opened();
  driver::HostSession& session(std::uint64_t id);
  // Closes what was asked to close, sessions before the runtime. Device thread.
  void carry_out_closes();
};

// A host session, which borrows the device of its runtime; the session itself is
// owner->sessions[id] while it is open.
struct SessionState {
  SessionState(std::shared_ptr<RuntimeState> runtime, std::uint64_t session_id)
      : owner(std::move(runtime)), id(session_id) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;
  ~SessionState();

  std::shared_ptr<RuntimeState> owner;
  std::uint64_t id;
  // Whether start() succeeded; written on the device thread, read anywhere.
  std::atomic<bool> started{false};
};

// A new runtime state, not yet open, whose exit hook is registered. GIL held.
std::shared_ptr<RuntimeState> make_runtime_state();

// Runs `work()` on the device thread of `state` and then, before answering, the closes it
// asked for. From inside an operation on that thread, runs `work()` at once, and the closes
// wait for the operation to end. GIL held.
template <typename Work>
void finish(RuntimeState& state, Work work) {
  const bool inside = state.access.is_current();
  state.access.finish([&] {
    work();
    if (!inside) state.carry_out_closes();
  });
}

// Closes the sessions of `state`, then its device. Operations running on behalf of other
// threads wind down first, as on Ctrl-C. Closing twice does nothing, nor closing once the
// interpreter's exit began, which closes them itself. GIL held.
void close_runtime(RuntimeState& state);
// Closes one host session; nothing once the exit began. GIL held.
void close_session(RuntimeState& state, std::uint64_t id);
// Whether the runtime of `state`, or its session `id`, is closed; closed once the exit began.
// GIL held.
bool is_closed(RuntimeState& state);
bool is_closed(RuntimeState& state, std::uint64_t id);

}  // namespace kiv::python
