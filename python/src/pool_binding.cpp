// kiv.DevicePool: many devices from Python through the C++ device pool, one thread per device.
// Calls wait with the GIL released; submit() hands back a concurrent.futures.Future, which the
// pool's answer thread completes (answer_thread.hpp). A blocking wait (load, map) runs Python's
// signal handlers every kSignalCheckInterval; when one raises (Ctrl-C), the devices finish the
// calls in hand, and after kStopGrace the pool's work is stopped, for good, as a runtime's is.
// The pool is closed when it is let go and when the interpreter exits.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "answer_thread.hpp"
#include "bindings.hpp"
#include "blocked_signals.hpp"
#include "byte_buffers.hpp"
#include "device_access.hpp"
#include "errors.hpp"
#include "file_content.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/configuration_image.hpp"
#include "kiv/pool/device_pool.hpp"
#include "log_bridge.hpp"
#include "operation_stop.hpp"
#include "typed_object.hpp"
#include "wait_argument.hpp"

namespace kiv::python {
namespace {

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

struct PoolState {
  std::optional<pool::DevicePool>
      devices;  // closed, not reset, so that other threads may still ask
  std::stop_source stop;
  bool closed = false;  // GIL held
  py::object exit_hook;
  bool exit_began = false;  // the exit hook ran: atexit is done with it
  AnswerThread answers;     // last: it ends before the members above go

  pool::DevicePool& open_pool() {
    if (closed) raise_error(pool::PoolError::unavailable("the device pool is closed"));
    return *devices;
  }

  // Closes the pool and delivers every answer. GIL held.
  void close() {
    if (std::exchange(closed, true)) return;
    const py::gil_scoped_release released;
    devices->close();
    answers.finish();
  }
};

void delete_state(PoolState* state) {
  if (state->exit_hook && !state->exit_began) {
    try {
      py::module_::import("atexit").attr("unregister")(state->exit_hook);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("kiv.DevicePool");
    }
  }
  state->close();
  delete state;
}

// The exception of `error`, as raise_error makes it. GIL held.
py::object exception_of(const pool::PoolError& error) {
  try {
    raise_error(error);
  } catch (py::error_already_set& raised) {
    return raised.value();
  }
}

// Waits until `ready(interval)` says so, with the GIL released, running Python's signal
// handlers in between; once one raised, the pool's work is stopped kStopGrace later, and the
// exception is raised when `ready` is. GIL held.
template <typename Ready>
void await_interruptibly(PoolState& state, Ready ready) {
  std::optional<py::error_already_set> raised;
  std::optional<Clock::time_point> stop_at;
  while (true) {
    bool done = false;
    {
      const py::gil_scoped_release released;
      done = ready(kSignalCheckInterval);
      if (!done && stop_at && Clock::now() >= *stop_at) state.stop.request_stop();
    }
    if (done) break;
    if (!raised && PyErr_CheckSignals() != 0) {
      raised.emplace();
      stop_at = Clock::now() + kStopGrace;
    }
  }
  if (raised) throw std::move(*raised);
}

template <typename T>
T await_future(PoolState& state, std::future<T>& future) {
  await_interruptibly(state, [&future](std::chrono::milliseconds interval) {
    return future.wait_for(interval) == std::future_status::ready;
  });
  return future.get();
}

std::shared_ptr<PoolState> open_pool(const FileArgument& configuration,
                                     const std::optional<std::vector<PathArgument>>& devices,
                                     const WaitArgument& wait) {
  const driver::WaitPolicy policy = wait_policy(wait);
  std::vector<std::string> paths;
  for (const PathArgument& device : devices.value_or(std::vector<PathArgument>{})) {
    paths.push_back(py::module_::import("os").attr("fsdecode")(device.object).cast<std::string>());
  }
  FileContent content(configuration.object, "configuration");
  const std::span<const std::uint8_t> bytes =
      content.bytes(driver::kMaxConfigurationImageBytes, "read configuration image");
  std::shared_ptr<PoolState> state(new PoolState, delete_state);
  route_log_events();
  std::expected<pool::DevicePool, pool::PoolError> opened = [&] {
    const py::gil_scoped_release released;
    // The devices' threads start with every signal blocked, so that signals reach Python.
    const BlockedSignals blocked;
    return devices ? pool::DevicePool::open(paths, bytes, policy)
                   : pool::DevicePool::open(bytes, policy);
  }();
  if (!opened) {
    state->closed = true;
    raise_error(opened.error());
  }
  state->devices.emplace(std::move(*opened));
  state->devices->set_stop_token(state->stop.get_token());
  state->exit_hook = py::cpp_function([weak = std::weak_ptr(state)] {
    if (const std::shared_ptr<PoolState> alive = weak.lock()) {
      alive->exit_began = true;
      alive->close();
    }
  });
  py::module_::import("atexit").attr("register")(state->exit_hook);
  return state;
}

void load(PoolState& state, const package::Application& application,
          const FileArgument& bootloader) {
  pool::DevicePool& devices = state.open_pool();
  FileContent content(bootloader.object, "bootloader");
  const std::span<const std::uint8_t> bytes =
      content.bytes(driver::kMaxBootloaderFileBytes, "read bootloader file");
  route_log_events();
  std::future<std::expected<void, pool::PoolError>> loaded;
  {
    const BlockedSignals blocked;
    loaded = std::async(std::launch::async, [&devices, &application, bytes] {
      return devices.load(application, bytes);
    });
  }
  if (auto done = await_future(state, loaded); !done) raise_error(done.error());
}

pool::Retry retry_of(bool retry) {
  return retry ? pool::Retry::on_another_device : pool::Retry::no;
}

// Submits one call; its answer goes to `deliver` on the answer thread. The buffers are held
// until then. GIL held.
template <typename Deliver>
void submit_call(PoolState& state, const std::string& call, const DataArgument& data,
                 const OutArgument& out, bool retry, Deliver deliver) {
  pool::DevicePool& devices = state.open_pool();
  auto input = std::make_shared<ByteView>(data.object);
  std::shared_ptr<ByteView> output;
  if (!out.object.is_none())
    output = std::make_shared<ByteView>(out.object, ByteView::Access::write);
  route_log_events();
  std::future<PoolAnswer> answer;
  {
    const py::gil_scoped_release released;
    const auto bytes = input->bytes();
    answer = output ? devices.submit_into(call, bytes, output->writable_bytes(), retry_of(retry))
                    : devices.submit(call, {bytes.begin(), bytes.end()}, retry_of(retry));
  }
  Delivery delivery{std::move(answer), [input, output, out = out.object,
                                        deliver = std::move(deliver)](PoolAnswer&& result) {
                      if (!result) {
                        deliver(py::object(), exception_of(result.error()));
                      } else if (output) {
                        deliver(out, py::object());
                      } else {
                        deliver(to_array(std::move(result->output)), py::object());
                      }
                    }};
  if (state.closed) {
    // Closed while the call was submitted: the pool answered it at once, and the answer thread
    // has ended.
    delivery.deliver(delivery.answer.get());
    return;
  }
  state.answers.post(std::move(delivery));
}

using FutureResult = Typed<"concurrent.futures.Future">;
using OutList = Typed<"Iterable[bytearray | memoryview | numpy.ndarray] | None">;

FutureResult submit(PoolState& state, const std::string& call, const DataArgument& data,
                    const OutArgument& out, bool retry) {
  py::object future = py::module_::import("concurrent.futures").attr("Future")();
  submit_call(state, call, data, out, retry, [future](py::object value, py::object error) {
    // A future its caller cancelled meanwhile takes no answer.
    if (!future.attr("set_running_or_notify_cancel")().cast<bool>()) return;
    if (error) {
      future.attr("set_exception")(error);
    } else {
      future.attr("set_result")(value);
    }
  });
  return {future};
}

// Each call's answer, or the exception it raised, in input order; the first exception is
// raised once every call has ended.
py::list map_calls(PoolState& state, const std::string& call, const py::iterable& inputs,
                   const OutList& outs, bool retry) {
  std::vector<py::object> data;
  for (const py::handle input : inputs) data.push_back(py::reinterpret_borrow<py::object>(input));
  std::vector<py::object> out(data.size(), py::none());
  if (!outs.object.is_none()) {
    out.clear();
    for (const py::handle buffer : py::iterable(outs.object)) {
      out.push_back(py::reinterpret_borrow<py::object>(buffer));
    }
    if (out.size() != data.size()) {
      raise_error(pool::PoolError::invalid(
          fmt::format("{}: {} inputs but {} outputs", call, data.size(), out.size())));
    }
  }
  struct Results {
    std::mutex mutex;
    std::size_t pending = 0;
    std::condition_variable done;
  };
  auto results = std::make_shared<Results>();
  auto answers = std::make_shared<std::vector<std::pair<py::object, py::object>>>(data.size());
  for (std::size_t k = 0; k < data.size(); ++k) {
    {
      const std::lock_guard lock(results->mutex);
      ++results->pending;
    }
    submit_call(state, call, DataArgument{data[k]}, OutArgument{out[k]}, retry,
                [results, answers, k](py::object value, py::object error) {
                  (*answers)[k] = {std::move(value), std::move(error)};
                  const std::lock_guard lock(results->mutex);
                  if (--results->pending == 0) results->done.notify_all();
                });
  }
  await_interruptibly(state, [&results](std::chrono::milliseconds interval) {
    std::unique_lock lock(results->mutex);
    return results->done.wait_for(lock, interval, [&results] { return results->pending == 0; });
  });
  py::list list;
  for (auto& [value, error] : *answers) {
    if (error) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw py::error_already_set();
    }
    list.append(value);
  }
  return list;
}

py::dict device_figures(const pool::DeviceFigures& figures) {
  py::dict entry;
  entry["device"] = figures.device;
  entry["in_pool"] = figures.in_pool;
  entry["calls"] = figures.calls;
  entry["failures"] = figures.failures;
  entry["busy"] = std::chrono::duration<double>(figures.busy).count();
  entry["left_because"] = figures.left_because
                              ? py::object(py::str(figures.left_because->display()))
                              : py::object(py::none());
  return entry;
}

py::dict figures(PoolState& state) {
  const pool::PoolFigures figures = state.devices->figures();
  py::list devices;
  for (const pool::DeviceFigures& device : figures.devices) devices.append(device_figures(device));
  py::dict all;
  all["devices"] = devices;
  all["calls"] = figures.calls;
  all["failures"] = figures.failures;
  all["elapsed"] = std::chrono::duration<double>(figures.elapsed).count();
  all["calls_per_second"] = figures.calls_per_second();
  return all;
}

}  // namespace

void add_pool_class(py::module_& module) {
  const std::string open_doc = fmt::format(
      "Opens every device node of `devices` (every visible device when not given) at once, one "
      "thread each, resets each through the ICU and replays the configuration image "
      "`configuration` (a path, or its bytes). `wait` "
      "is how the devices' waits spend the time between reads: {}. A device that fails to open "
      "fails the open, naming it, and no device stays open.",
      wait_policies_text());
  py::class_<PoolState, std::shared_ptr<PoolState>>(
      module, "DevicePool",
      "Several KIV devices, one thread each, that calls are spread over: each call goes to the "
      "device with the fewest calls outstanding. A device that fails (timeout, I/O) leaves the "
      "pool; its call fails naming it, and the others go on. A context manager that closes it.")
      .def_static("open", &open_pool, py::arg("configuration"), py::arg("devices") = py::none(),
                  py::kw_only(), py::arg("wait") = default_wait_policy(), open_doc.c_str())
      .def("load", &load, py::arg("application"), py::arg("bootloader"),
           "Loads the application onto every device at once with the secondary bootloader of the "
           "ELF file `bootloader` (a path, or its bytes), and starts its host session on each.")
      .def("submit", &submit, py::arg("call"), py::arg("data"), py::kw_only(),
           py::arg("out") = py::none(), py::arg("retry") = false,
           "Runs the host call `call` with the bytes of `data` on the device with the fewest calls "
           "outstanding, and returns a concurrent.futures.Future of its output (a uint8 NumPy "
           "array, or `out`, written). `data` and `out` are held until then. With `retry`, a call "
           "whose device failed is made again on another device.")
      .def("map", &map_calls, py::arg("call"), py::arg("inputs"), py::kw_only(),
           py::arg("out") = py::none(), py::arg("retry") = false,
           "Runs `call` once for each of `inputs`, spread over the devices, and returns the "
           "outputs in input order (into the buffers of `out`, when given); the first failure is "
           "raised once every call has ended.")
      .def("figures", &figures,
           "What the pool has done: per device (calls, failures, busy seconds, whether it is "
           "still in the pool and why it left), and in total with calls per second.")
      .def_property_readonly(
          "devices", [](PoolState& state) { return py::tuple(py::cast(state.devices->devices())); })
      .def_property_readonly("devices_in_pool",
                             [](PoolState& state) { return state.devices->devices_in_pool(); })
      .def("close", &PoolState::close,
           "Ends the pool: calls not begun fail, those in hand end, and every device is "
           "released. Closing twice does nothing.")
      .def_property_readonly("closed", [](PoolState& state) { return state.closed; })
      .def("__enter__", [](const std::shared_ptr<PoolState>& self) { return self; })
      .def("__exit__", [](PoolState& state, const py::args&) { state.close(); });
}

}  // namespace kiv::python
