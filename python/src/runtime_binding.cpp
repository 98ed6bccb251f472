// kiv.Runtime and kiv.HostSession. Each runtime has its own device thread: every operation on
// its device, its sessions' included, runs there while the calling Python thread waits with
// the GIL released and watches for signals (device_access.hpp, runtime_state.hpp).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "bindings.hpp"
#include "byte_buffers.hpp"
#include "errors.hpp"
#include "file_content.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "kiv/driver/wait_policy.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/host_call_slices.hpp"
#include "log_bridge.hpp"
#include "runtime_state.hpp"
#include "typed_object.hpp"

namespace kiv::python {
namespace {

namespace py = pybind11;
using package::Application;
using Done = std::expected<void, runtime::RuntimeError>;

// Carries out, when an operation ends (also by raising), the closes asked meanwhile.
class ClosesAfterwards {
 public:
  explicit ClosesAfterwards(RuntimeState& state) : state_(state) {}
  ~ClosesAfterwards() { state_.carry_out_closes(); }
  ClosesAfterwards(const ClosesAfterwards&) = delete;
  ClosesAfterwards& operator=(const ClosesAfterwards&) = delete;

 private:
  RuntimeState& state_;
};

// Runs `operation(stop)` on the device thread of `state`; it winds down when the calling
// thread sees a signal whose handler raises, or when the runtime is closed from another thread.
template <typename Operation>
auto on_device(RuntimeState& state, Operation operation) {
  route_log_events();
  return state.access.call([&state, &operation](const OperationStop& stop) {
    const ClosesAfterwards closes(state);
    // Every operation hands the device its own token. A closed runtime has closed its
    // sessions too, and each operation says which of them it needed.
    if (state.runtime) state.runtime->set_stop_token(stop.token());
    return operation(stop);
  });
}

std::string fspath(const py::object& path) {
  return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

// Operations that read a file argument, as the library's forms that take a path name them.
constexpr std::string_view kReadConfiguration = "read configuration image";
constexpr std::string_view kReadBootloader = "read bootloader file";

std::shared_ptr<RuntimeState> open_runtime(const PathArgument& device_path,
                                           const FileArgument& configuration,
                                           std::string_view wait) {
  const std::optional<driver::WaitPolicy> policy = driver::parse_wait_policy(wait);
  if (!policy) throw py::value_error("wait must be \"poll\", \"spin\" or \"yield\"");
  const std::string path = fspath(device_path.object);
  FileContent configuration_content(configuration.object, "configuration");
  std::shared_ptr<RuntimeState> state = make_runtime_state();
  route_log_events();
  const std::array files{IoFile{"open KIV device", path},
                         IoFile{kReadConfiguration, configuration_content.path_text()}};
  // Runtime::open blocks every signal on the device thread, which has them blocked already.
  value_or_raise(state->access.call([&](const OperationStop&) -> Done {
    const auto bytes = KIV_TRY(
        configuration_content.bytes(driver::kMaxConfigurationImageBytes, kReadConfiguration));
    state->runtime.emplace(KIV_TRY(runtime::Runtime::open(path, bytes)));
    state->runtime->set_wait_policy(*policy);
    return {};
  }),
                 files);
  return state;
}

// Runs the load's progress callback on the device thread, with the GIL, and keeps the exception
// it raised, which stops the load and is raised in place of its Cancelled error.
class ProgressReport {
 public:
  explicit ProgressReport(py::object callback) : callback_(std::move(callback)) {
    if (!callback_.is_none() && !PyCallable_Check(callback_.ptr())) {
      throw py::type_error("progress must be callable");
    }
  }

  // Whether the load goes on. Device thread.
  bool operator()(std::size_t loaded_tiles, std::size_t tile_count) {
    if (callback_.is_none()) return true;
    const py::gil_scoped_acquire gil;
    try {
      callback_(loaded_tiles, tile_count);
      return true;
    } catch (py::error_already_set& error) {
      raised_.emplace(std::move(error));
      return false;
    }
  }

  // Raises what the callback raised, if it did. GIL held.
  void raise_its_exception() {
    if (raised_) throw std::move(*raised_);
  }

 private:
  py::object callback_;
  std::optional<py::error_already_set> raised_;
};

void load(RuntimeState& state, const Application& application, const FileArgument& bootloader,
          std::optional<std::uint32_t> final_mark, const ProgressArgument& progress) {
  FileContent bootloader_content(bootloader.object, "bootloader");
  ProgressReport report(progress.object);
  const std::array files{IoFile{kReadBootloader, bootloader_content.path_text()}};
  Done loaded = on_device(state, [&](const OperationStop& stop) -> Done {
    const auto bytes =
        KIV_TRY(bootloader_content.bytes(driver::kMaxBootloaderFileBytes, kReadBootloader));
    // Winding down stops the load after the batch the device is on.
    return state.opened().load(application, bytes,
                               final_mark.value_or(application.host_exchange.startup_mark),
                               [&](std::size_t loaded_tiles, std::size_t tile_count) {
                                 return !stop.winding_down() && report(loaded_tiles, tile_count);
                               });
  });
  report.raise_its_exception();
  value_or_raise(std::move(loaded), files);
}

std::shared_ptr<SessionState> open_session(const std::shared_ptr<RuntimeState>& state,
                                           const Application& application) {
  // Made first, so that a session opened for a caller that was interrupted meanwhile is closed
  // again.
  auto session =
      std::make_shared<SessionState>(state, state->sessions_made++, application.host_exchange);
  value_or_raise(on_device(*state, [&](const OperationStop&) -> Done {
    auto opened = state->opened().host_session(application);
    if (!opened) return std::unexpected(std::move(opened.error()));
    state->sessions.emplace(session->id, std::move(*opened));
    return {};
  }));
  return session;
}

void start_session(SessionState& session) {
  RuntimeState& state = *session.owner;
  value_or_raise(on_device(state, [&](const OperationStop&) -> Done {
    if (session.started) return {};
    KIV_TRY(state.session(session.id).start());
    session.started = true;
    return {};
  }));
}

void require_started(const SessionState& session) {
  if (!session.started) {
    raise_invalid("host session not started: call start(), or open it in a with block");
  }
}

// The caller's mistake that an invalid-input error of the call `name` with `input_size` bytes
// (and an output buffer of `output_size`) stands for, if it is one.
std::optional<CallerMistake> mistake_of(const package::HostExchange& protocol,
                                        std::string_view name, std::size_t input_size,
                                        std::optional<std::size_t> output_size) {
  const auto call = std::ranges::find(protocol.calls, name, &package::HostCall::name);
  if (call == protocol.calls.end()) return CallerMistake::unknown_call;
  const auto input_length = package::host_input_length(*call);
  const auto output_length = package::host_output_length(*call);
  if ((input_length && *input_length != input_size) ||
      (output_size && output_length && *output_length != *output_size)) {
    return CallerMistake::wrong_length;
  }
  return std::nullopt;
}

// The value of a call's `result`, or its error raised, as the built-in kind of a caller's
// mistake where it is one.
template <typename T>
T call_result(std::expected<T, driver::DriverError>&& result, const SessionState& session,
              std::string_view name, std::size_t input_size,
              std::optional<std::size_t> output_size = std::nullopt) {
  if (!result && result.error().kind() == driver::ErrorKind::invalid_input) {
    if (const auto mistake = mistake_of(session.protocol, name, input_size, output_size)) {
      raise_mistake(*mistake, result.error());
    }
  }
  return value_or_raise(std::move(result));
}

CallOutput invoke(SessionState& session, const std::string& name, const DataArgument& data,
                  const OutArgument& out) {
  const ByteView input(data.object);
  RuntimeState& state = *session.owner;
  // Until the answer is a Python object: Python code that runs meanwhile (a collection) may
  // hand the GIL to the exit, which must wait for this thread instead.
  const DeviceAccess::Waiting waiting = state.access.waiting();
  require_started(session);
  if (out.object.is_none()) {
    return {to_array(
        call_result(on_device(state,
                              [&](const OperationStop&) {
                                return state.session(session.id).invoke(name, input.bytes());
                              }),
                    session, name, input.bytes().size()))};
  }
  const ByteView output(out.object, ByteView::Access::write);
  call_result(on_device(state,
                        [&](const OperationStop&) {
                          return state.session(session.id)
                              .invoke_into(name, input.bytes(), output.writable_bytes());
                        }),
              session, name, input.bytes().size(), output.writable_bytes().size());
  return {out.object};
}

}  // namespace

void add_runtime_classes(py::module_& module) {
  // Both classes first, so that each signature names the other's Python class.
  py::class_<RuntimeState, std::shared_ptr<RuntimeState>> runtime_class(
      module, "Runtime",
      "An open KIV device, reset and configured; a context manager that closes it.");
  py::class_<SessionState, std::shared_ptr<SessionState>> session_class(
      module, "HostSession",
      "The host side of the host exchange of a loaded application; a context manager that "
      "starts the session and detaches its pages.");
  runtime_class
      .def_static("open", &open_runtime, py::arg("device_path"), py::arg("configuration"),
                  py::kw_only(), py::arg("wait") = "poll",
                  "Opens the device node, resets the device through the ICU and replays the "
                  "configuration image `configuration` (a path, or its bytes). `wait` is how the "
                  "device's waits "
                  "spend the time between reads: \"poll\" sleeps 100 us, \"spin\" keeps a core "
                  "busy and answers in microseconds, \"yield\" gives the processor up.")
      .def("load", &load, py::arg("application"), py::arg("bootloader"),
           py::arg("final_mark") = py::none(), py::kw_only(), py::arg("progress") = py::none(),
           "Loads the application onto the device with the secondary bootloader of the ELF "
           "file `bootloader` (a path, or its bytes), handing over `final_mark` last (the "
           "package's start-up mark unless given), then applies the package's device "
           "configuration writes. `progress(loaded_tiles, tile_count)` is called after each "
           "batch the device has taken, on the runtime's own thread; an exception it raises "
           "stops the load there and is raised. Ctrl-C stops the load after the batch the "
           "device is on.")
      .def("host_session", &open_session, py::arg("application"),
           "A host-exchange session for the loaded application, not started yet; a context "
           "manager that starts it.")
      .def("close", &close_runtime,
           "Closes the host sessions still open, then the device; operations of other "
           "threads wind down first, as on Ctrl-C. From a log handler, the close waits for "
           "the operation in hand to end. Closing twice does nothing.")
      .def_property_readonly("closed",
                             [](RuntimeState& state) {
                               bool closed = false;
                               finish(state, [&] { closed = !state.runtime.has_value(); });
                               return closed;
                             })
      .def("__enter__", [](const std::shared_ptr<RuntimeState>& self) { return self; })
      .def("__exit__", [](RuntimeState& state, const py::args&) { close_runtime(state); });

  session_class
      .def("start", &start_session,
           "Attaches the pages and runs the start-up handshake with the device program. A "
           "session opened in a with block is started already; starting it again does "
           "nothing.")
      .def("invoke", &invoke, py::arg("name"), py::arg("data"), py::kw_only(),
           py::arg("out") = py::none(),
           "Runs the named host call with the bytes of `data` (any C-contiguous buffer: bytes, "
           "bytearray, a NumPy array...) and returns its output as a uint8 NumPy array, or, "
           "given `out` (a writable C-contiguous buffer of exactly the call's output length), "
           "writes the output there and returns `out`.")
      .def(
          "close", [](SessionState& session) { close_session(*session.owner, session.id); },
          "Detaches the pages. From a log handler, the close waits for the operation in hand "
          "to end. Closing twice does nothing.")
      .def_property_readonly("closed",
                             [](SessionState& session) {
                               bool closed = false;
                               RuntimeState& state = *session.owner;
                               finish(state,
                                      [&] { closed = !state.sessions.contains(session.id); });
                               return closed;
                             })
      .def("__enter__",
           [](const std::shared_ptr<SessionState>& session) {
             try {
               start_session(*session);
             } catch (...) {
               close_session(*session->owner, session->id);
               throw;
             }
             return session;
           })
      .def("__exit__", [](SessionState& session, const py::args&) {
        close_session(*session.owner, session.id);
      });
}

}  // namespace kiv::python
