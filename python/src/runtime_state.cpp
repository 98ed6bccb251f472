#include "runtime_state.hpp"

#include <utility>

namespace kiv::python {
namespace {

namespace py = pybind11;

// Closes `state` for the interpreter's exit: calls are refused from here on, those in hand end
// as on Ctrl-C, the sessions and the device are released, and the threads still inside are
// awaited, so that none is left waiting for the GIL when the interpreter finalizes. A forked
// child leaves its copy alone.
void close_for_exit(RuntimeState& state) {
  if (!state.access.in_this_process()) return;
  state.access.begin_exit();
  state.access.end_operations();
  finish(state, [&state] { state.close_asked = true; });
  state.access.await_inside(kExitWait);
}

// Deletes `state` in the process that made it. A forked child keeps its copy: the device
// thread is not there to end, and the device and the sessions belong to the process that
// opened them. GIL held.
void delete_state(RuntimeState* state) {
  if (!state->access.in_this_process()) return;
  // Once the exit began, the exit hook runs or ran, and atexit is done with it.
  if (state->exit_hook && !state->access.exiting()) {
    try {
      py::module_::import("atexit").attr("unregister")(state->exit_hook);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("kiv.Runtime");
    }
  }
  delete state;
}

}  // namespace

runtime::Runtime& RuntimeState::opened() {
  if (!runtime) throw py::value_error("the runtime is closed");
  return *runtime;
}

driver::HostSession& RuntimeState::session(std::uint64_t id) {
  const auto found = sessions.find(id);
  if (found == sessions.end()) throw py::value_error("the host session is closed");
  return found->second;
}

void RuntimeState::carry_out_closes() {
  // Each is taken out before it is released, so that a log handler running meanwhile finds it
  // closed, and may ask for more.
  while (close_asked || !sessions_to_close.empty()) {
    for (const std::uint64_t id : std::exchange(sessions_to_close, {})) sessions.extract(id);
    if (std::exchange(close_asked, false)) {
      std::exchange(sessions, {}).clear();  // before the device they borrow
      std::exchange(runtime, std::nullopt).reset();
    }
  }
}

SessionState::~SessionState() {
  if (owner->access.in_this_process()) close_session(*owner, id);
}

std::shared_ptr<RuntimeState> make_runtime_state() {
  std::shared_ptr<RuntimeState> state(new RuntimeState, delete_state);
  state->exit_hook = py::cpp_function([weak = std::weak_ptr(state)] {
    if (const std::shared_ptr<RuntimeState> alive = weak.lock()) close_for_exit(*alive);
  });
  py::module_::import("atexit").attr("register")(state->exit_hook);
  return state;
}

void close_runtime(RuntimeState& state) {
  if (state.access.exiting()) return;
  // From inside an operation the close waits for it to end; from another thread the
  // operations in hand wind down first.
  if (!state.access.is_current()) state.access.end_operations();
  finish(state, [&state] { state.close_asked = true; });
}

void close_session(RuntimeState& state, std::uint64_t id) {
  if (state.access.exiting()) return;
  finish(state, [&state, id] { state.sessions_to_close.push_back(id); });
}

bool is_closed(RuntimeState& state) {
  bool closed = true;
  if (!state.access.exiting()) finish(state, [&] { closed = !state.runtime.has_value(); });
  return closed;
}

bool is_closed(RuntimeState& state, std::uint64_t id) {
  bool closed = true;
  if (!state.access.exiting()) finish(state, [&] { closed = !state.sessions.contains(id); });
  return closed;
}

}  // namespace kiv::python
