// kiv.Runtime and kiv.HostSession. Each runtime has its own device thread (device_thread.hpp):
// every operation on its device, its sessions' included, runs there while the calling Python
// thread waits with the GIL released and watches for signals (device_call.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <pybind11/stl/filesystem.h>

#include "bindings.hpp"
#include "byte_buffers.hpp"
#include "device_call.hpp"
#include "errors.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/package/application.hpp"
#include "kiv/runtime/runtime.hpp"
#include "log_bridge.hpp"

namespace kiv::python {
namespace {

namespace py = pybind11;
using package::Application;

struct SessionState;

// An open runtime and the thread that drives its device. `runtime` and `sessions` are touched
// on the device thread only, once the runtime is open.
struct RuntimeState {
  std::optional<runtime::Runtime> runtime;  // empty once closed
  std::vector<std::weak_ptr<SessionState>> sessions;
  DeviceThread thread;  // declared last, so it ends before the device is released

  runtime::Runtime& opened() {
    if (!runtime) throw py::value_error("the runtime is closed");
    return *runtime;
  }
};

// A host session, which borrows the device of its runtime.
struct SessionState {
  explicit SessionState(std::shared_ptr<RuntimeState> runtime) : owner(std::move(runtime)) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;
  ~SessionState() {
    finish_on_device(owner->thread, [this] { session.reset(); });
  }

  std::shared_ptr<RuntimeState> owner;
  std::optional<driver::HostSession> session;  // empty once closed; device thread only

  driver::HostSession& opened() {
    if (!session) throw py::value_error("the host session is closed");
    return *session;
  }
};

// Runs `operation()` on the device thread of `state`, its waits cut short when the calling
// thread sees a signal whose handler raises.
template <typename Operation>
auto on_device(RuntimeState& state, Operation operation) {
  route_log_events();
  return call_on_device(state.thread, [&state, &operation](std::stop_token stop) {
    // Every operation hands the device its own token. A closed runtime has closed its
    // sessions too, and each operation says which of them it needed.
    if (state.runtime) state.runtime->set_stop_token(std::move(stop));
    return operation();
  });
}

std::string fspath(const py::object& path) {
  return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

std::shared_ptr<RuntimeState> open_runtime(const py::object& device_path,
                                           const py::object& configuration) {
  const std::string path = fspath(device_path);
  const ByteView configuration_bytes(configuration);
  auto state = std::make_shared<RuntimeState>();
  route_log_events();
  // Runtime::open blocks every signal on the device thread, which has them blocked already.
  auto opened = call_on_device(state->thread, [&](std::stop_token) {
    return runtime::Runtime::open(path, configuration_bytes.bytes());
  });
  state->runtime.emplace(value_or_raise(std::move(opened)));
  return state;
}

void close_runtime(RuntimeState& state) {
  finish_on_device(state.thread, [&state] {
    for (const std::weak_ptr<SessionState>& weak : state.sessions) {
      if (const std::shared_ptr<SessionState> session = weak.lock()) session->session.reset();
    }
    state.sessions.clear();
    state.runtime.reset();
  });
}

std::shared_ptr<SessionState> open_session(const std::shared_ptr<RuntimeState>& state,
                                           const Application& application) {
  auto session = std::make_shared<SessionState>(state);
  value_or_raise(on_device(*state, [&] {
    auto opened = state->opened().host_session(application);
    if (!opened) return std::expected<void, runtime::RuntimeError>(std::unexpected(opened.error()));
    std::erase_if(state->sessions, [](const auto& weak) { return weak.expired(); });
    state->sessions.push_back(session);
    session->session.emplace(std::move(*opened));
    return std::expected<void, runtime::RuntimeError>();
  }));
  return session;
}

}  // namespace

void add_runtime_classes(py::module_& module) {
  py::class_<RuntimeState, std::shared_ptr<RuntimeState>>(
      module, "Runtime",
      "An open KIV device, reset and configured; a context manager that closes it.")
      .def_static("open", &open_runtime, py::arg("device_path"), py::arg("configuration"),
                  "Opens the device node, resets the device through the ICU and replays the "
                  "configuration image (bytes or any buffer).")
      .def(
          "load",
          [](RuntimeState& state, const Application& application, const py::object& bootloader,
             std::uint32_t final_mark) {
            const ByteView bootloader_bytes(bootloader);
            value_or_raise(on_device(state, [&] {
              return state.opened().load(application, bootloader_bytes.bytes(), final_mark);
            }));
          },
          py::arg("application"), py::arg("bootloader"), py::arg("final_mark"),
          "Loads the application onto the device with the secondary bootloader of the ELF "
          "bytes `bootloader`, then applies the package's device configuration writes.")
      .def("host_session", &open_session, py::arg("application"),
           "A host-exchange session for the loaded application; a context manager.")
      .def("close", &close_runtime,
           "Closes the host sessions still open, then the device. Closing twice does nothing.")
      .def_property_readonly("closed",
                             [](RuntimeState& state) {
                               bool closed = false;
                               finish_on_device(state.thread,
                                                [&] { closed = !state.runtime.has_value(); });
                               return closed;
                             })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](RuntimeState& state, const py::args&) { close_runtime(state); });

  py::class_<SessionState, std::shared_ptr<SessionState>>(
      module, "HostSession",
      "The host side of the host exchange of a loaded application; a context manager that "
      "detaches its pages.")
      .def(
          "start",
          [](SessionState& session) {
            value_or_raise(on_device(*session.owner, [&] { return session.opened().start(); }));
          },
          "Attaches the pages and runs the start-up handshake with the device program.")
      .def(
          "invoke",
          [](SessionState& session, const std::string& name, const py::object& data) {
            const ByteView input(data);
            return to_array(value_or_raise(on_device(
                *session.owner, [&] { return session.opened().invoke(name, input.bytes()); })));
          },
          py::arg("name"), py::arg("data"),
          "Runs the named host call with the bytes of `data` (any C-contiguous buffer: bytes, "
          "bytearray, a NumPy array...) and returns its output as a uint8 NumPy array.")
      .def(
          "close",
          [](SessionState& session) {
            finish_on_device(session.owner->thread, [&] { session.session.reset(); });
          },
          "Detaches the pages. Closing twice does nothing.")
      .def_property_readonly("closed",
                             [](SessionState& session) {
                               bool closed = false;
                               finish_on_device(session.owner->thread,
                                                [&] { closed = !session.session.has_value(); });
                               return closed;
                             })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](SessionState& session, const py::args&) {
        finish_on_device(session.owner->thread, [&] { session.session.reset(); });
      });
}

}  // namespace kiv::python
