// Running library work on a device thread while the calling Python thread waits with the GIL
// released, so other Python threads keep running.
#pragma once

#include <Python.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "device_thread.hpp"

namespace kiv::python {

// How often a waiting thread runs Python's signal handlers.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{10};

// Runs `work(stop_token)` on `thread` and returns its result. The wait wakes every
// kSignalCheckInterval to run Python's signal handlers (they run on the main thread only).
// When a handler raises, KeyboardInterrupt for Ctrl-C, the stop is requested, the work is
// awaited (the device's waits end at their next poll and the library undoes its device
// effects as for any failure), and the handler's exception is raised in place of the result.
// Called with the GIL held.
template <typename Work>
auto call_on_device(DeviceThread& thread, Work&& work) {
  namespace py = pybind11;
  using Result = std::invoke_result_t<Work&, std::stop_token>;
  if (thread.is_current()) {
    throw std::runtime_error("a KIV device cannot be used from its own log events");
  }
  std::stop_source stop;
  // The device thread holds the task until it has run it, so the result's shared state
  // outlives the call that makes it ready.
  auto task = std::make_shared<std::packaged_task<Result()>>(
      [&work, token = stop.get_token()] { return work(token); });
  std::future<Result> result = task->get_future();
  thread.post([task] { (*task)(); });
  std::optional<py::error_already_set> raised;
  {
    const py::gil_scoped_release released;
    while (result.wait_for(kSignalCheckInterval) != std::future_status::ready) {
      const py::gil_scoped_acquire acquired;
      if (PyErr_CheckSignals() != 0) {
        raised.emplace();
        stop.request_stop();
        break;
      }
    }
    // The task refers to `work`, so nothing leaves before it has run.
    result.wait();
  }
  if (raised) throw std::move(*raised);
  return result.get();
}

// Runs `work()` on `thread` and waits for it with the GIL released, without looking at
// signals: for releasing device resources, which must not be cut short. Runs `work` at once
// when called on the device thread itself. Called with the GIL held.
template <typename Work>
void finish_on_device(DeviceThread& thread, Work&& work) {
  if (thread.is_current()) {
    work();
    return;
  }
  auto task = std::make_shared<std::packaged_task<void()>>(std::forward<Work>(work));
  std::future<void> done = task->get_future();
  thread.post([task] { (*task)(); });
  const pybind11::gil_scoped_release released;
  done.wait();
}

}  // namespace kiv::python
