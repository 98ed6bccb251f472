// kiv.Runtime and kiv.HostSession. Each runtime has its own device thread: every operation on
// its device, its sessions' included, runs there while the calling Python thread waits with
// the GIL released and watches for signals (device_access.hpp, runtime_state.hpp).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "bindings.hpp"
#include "byte_buffers.hpp"
#include "errors.hpp"
#include "file_content.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "kiv/driver/device_list.hpp"
#include "kiv/driver/register_trace.hpp"
#include "kiv/driver/wait_policy.hpp"
#include "kiv/package/application.hpp"
#include "log_bridge.hpp"
#include "nearest_name.hpp"
#include "runtime_state.hpp"
#include "typed_object.hpp"
#include "wait_argument.hpp"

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

// The files Runtime.open names, by the operation whose Io error is about each.
std::vector<IoFile> opened_files(std::string path) {
  std::vector<IoFile> files{{.operation = "open KIV device", .path = std::move(path)}};
  if (const char* trace = std::getenv(std::string(driver::kRegisterTraceVariable).c_str())) {
    for (const std::string_view operation : {"open register trace", "write register trace"}) {
      files.push_back(
          {.operation = operation, .path = trace, .named_by = driver::kRegisterTraceVariable});
    }
  }
  return files;
}

// The node `device_path` names; None names the first visible device.
std::string device_node(const DevicePathArgument& device_path) {
  if (!device_path.object.is_none()) return fspath(device_path.object);
  return value_or_raise(driver::first_visible_device());
}

std::shared_ptr<RuntimeState> open_runtime(const DevicePathArgument& device_path,
                                           const FileArgument& configuration,
                                           const WaitArgument& wait) {
  const driver::WaitPolicy policy = wait_policy(wait);
  const std::string path = device_node(device_path);
  FileContent configuration_content(configuration.object, "configuration");
  // Read here, where Ctrl-C reaches the read, before the device thread is involved.
  const std::span<const std::uint8_t> bytes =
      configuration_content.bytes(driver::kMaxConfigurationImageBytes, "read configuration image");
  std::shared_ptr<RuntimeState> state = make_runtime_state();
  route_log_events();
  // Runtime::open blocks every signal on the device thread, which has them blocked already.
  Done opened = state->access.call([&](const OperationStop&) -> Done {
    state->runtime.emplace(KIV_TRY(runtime::Runtime::open(path, bytes)));
    state->runtime->set_wait_policy(policy);
    return {};
  });
  const std::vector<IoFile> files = opened_files(path);
  value_or_raise(std::move(opened), std::span(files));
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
  bool operator()(DeviceAccess& access, std::size_t loaded_tiles, std::size_t tile_count) {
    if (callback_.is_none()) return true;
    const py::gil_scoped_acquire gil;
    const DeviceAccess::ReportingProgress reporting = access.reporting_progress();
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
  const DeviceAccess::Inside inside = state.access.enter();
  FileContent bootloader_content(bootloader.object, "bootloader");
  ProgressReport report(progress.object);
  // Read here, where Ctrl-C reaches the read, before the device thread is involved.
  const std::span<const std::uint8_t> bytes =
      bootloader_content.bytes(driver::kMaxBootloaderFileBytes, "read bootloader file");
  Done loaded = on_device(state, [&](const OperationStop& stop) -> Done {
    // Winding down stops the load after the batch the device is on.
    return state.opened().load(
        application, bytes, final_mark.value_or(application.host_exchange.startup_mark),
        [&](std::size_t loaded_tiles, std::size_t tile_count) {
          return !stop.winding_down() && report(state.access, loaded_tiles, tile_count);
        });
  });
  report.raise_its_exception();
  value_or_raise(std::move(loaded));
}

std::shared_ptr<SessionState> open_session(const std::shared_ptr<RuntimeState>& state,
                                           const Application& application) {
  const DeviceAccess::Inside inside = state->access.enter();
  // Made first, so that a session opened for a caller that was interrupted meanwhile is closed
  // again.
  auto session = std::make_shared<SessionState>(state, state->sessions_made++);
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
  const DeviceAccess::Inside inside = state.access.enter();
  value_or_raise(on_device(state, [&](const OperationStop&) -> Done {
    driver::HostSession& host = state.session(session.id);  // raises for a closed session
    if (session.started) return {};
    KIV_TRY(host.start());
    session.started = true;
    return {};
  }));
}

void require_started(const SessionState& session) {
  if (!session.started) {
    raise_invalid("host session not started: call start(), or open it in a with block");
  }
}

// A call's buffers, and the names of the session's calls once a call was unknown: what Python
// says of a caller's mistake.
struct CallRequest {
  const std::string& name;
  std::span<const std::uint8_t> input;
  std::optional<std::span<std::uint8_t>> output;  // for invoke(..., out=)
  std::vector<std::string> call_names = {};
};

// Runs `request` on the host session `host`: the answer, empty when written into the output
// buffer. Device thread.
std::expected<std::vector<std::uint8_t>, driver::DriverError> run_call(driver::HostSession& host,
                                                                       CallRequest& request) {
  std::expected<std::vector<std::uint8_t>, driver::DriverError> result;
  if (!request.output) {
    result = host.invoke(request.name, request.input);
  } else if (auto written = host.invoke_into(request.name, request.input, *request.output);
             !written) {
    result = std::unexpected(std::move(written.error()));
  }
  if (!result && result.error().invalid_reason() == driver::InvalidReason::unknown_call) {
    for (const package::HostCall& call : host.protocol().calls) {
      request.call_names.push_back(call.name);
    }
  }
  return result;
}

// What a Python user reads for the caller's mistake `error` in `request`: the call's name, with
// the nearest of the session's calls, or the length given beside the length the call takes.
std::string mistake_text(const driver::DriverError& error, const CallRequest& request) {
  switch (*error.invalid_reason()) {
    case driver::InvalidReason::unknown_call: {
      // A session may hold thousands of calls: the first few stand for the rest.
      constexpr std::size_t kListed = 20;
      const std::vector<std::string>& names = request.call_names;
      std::string listed =
          names.empty()
              ? "it has no host calls"
              : fmt::format("its calls: {}",
                            fmt::join(names.begin(),
                                      names.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(names.size(), kListed)),
                                      ", "));
      if (names.size() > kListed) listed += fmt::format(" and {} more", names.size() - kListed);
      return fmt::format("no host call named {}{}; {}", request.name,
                         cli::did_you_mean(request.name, names), listed);
    }
    case driver::InvalidReason::input_length:
      return fmt::format("{} takes {} bytes of input; data has {}", request.name,
                         error.call_length(), request.input.size());
    case driver::InvalidReason::output_length:
      return fmt::format("{} gives {} bytes of output; out has {}", request.name,
                         error.call_length(), request.output ? request.output->size() : 0);
    case driver::InvalidReason::shared_buffers:
      return fmt::format(
          "{} streams its output while it reads its input: out must not share memory with data",
          request.name);
    case driver::InvalidReason::not_started:
      break;
  }
  return error.display();
}

CallOutput invoke(SessionState& session, const std::string& name, const DataArgument& data,
                  const OutArgument& out) {
  RuntimeState& state = *session.owner;
  // Until the answer is a Python object: Python code that runs meanwhile (a collection) may
  // hand the GIL to the exit, which must wait for this thread instead.
  const DeviceAccess::Inside inside = state.access.enter();
  require_started(session);
  const ByteView input(data.object);
  std::optional<ByteView> output;
  if (!out.object.is_none()) output.emplace(out.object, ByteView::Access::write);
  CallRequest request{.name = name,
                      .input = input.bytes(),
                      .output = output ? std::optional(output->writable_bytes()) : std::nullopt};
  auto result = on_device(
      state, [&](const OperationStop&) { return run_call(state.session(session.id), request); });
  if (!result && result.error().invalid_reason()) {
    raise_mistake(result.error(), mistake_text(result.error(), request));
  }
  std::vector<std::uint8_t> answer = value_or_raise(std::move(result));
  if (output) return {out.object};
  return {to_array(std::move(answer))};
}

}  // namespace

void add_runtime_classes(py::module_& module) {
  module.def(
      "list_devices",
      [] {
        std::vector<std::string> nodes;
        for (driver::ListedDevice& device : value_or_raise(driver::list_devices())) {
          nodes.push_back(std::move(device.node));
        }
        return nodes;
      },
      "The nodes of the visible devices, in their numbering: the nodes kiv0, kiv1... of the "
      "folder KIV_DEVICE_DIR names (/dev when unset) that KIV_VISIBLE_DEVICES lets through. "
      "Opens none of them. An unreadable folder fails with kiv.Io, a KIV_VISIBLE_DEVICES entry "
      "that names no device with kiv.Invalid.");
  const std::string open_doc = fmt::format(
      "Opens the device node `device_path` (None: the first visible device, as KIV_DEVICE_DIR "
      "and KIV_VISIBLE_DEVICES say), holding it for as long as the runtime is open, resets the "
      "device through the ICU and replays the configuration image `configuration` (a path, or "
      "its bytes). A device another runtime holds fails with kiv.Io, errno EBUSY. `wait` is how "
      "the device's waits spend the "
      "time between reads: {}.",
      wait_policies_text());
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
                  py::kw_only(), py::arg("wait") = default_wait_policy(), open_doc.c_str())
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
      .def_property_readonly("closed", [](RuntimeState& state) { return is_closed(state); })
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
      .def_property_readonly(
          "closed", [](SessionState& session) { return is_closed(*session.owner, session.id); })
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
