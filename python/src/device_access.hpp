// How Python threads use the device thread of one runtime (device_thread.hpp): every operation
// and release runs there, one at a time in the order asked, while the calling thread waits
// with the GIL released, so that other Python threads keep running and the main thread still
// sees Ctrl-C.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "device_thread.hpp"
#include "operation_stop.hpp"

namespace kiv::python {

// How often a waiting thread looks for signals and for operations asked to end.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{10};

class DeviceAccess {
 public:
  DeviceAccess();
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;

  // Whether the caller runs in the process that made this access: a child made by fork() has
  // a copy of it, but not its device thread.
  bool in_this_process() const;
  // Whether the caller is the device thread itself: a log handler, or a finalizer that Python
  // runs there, while an operation emits a log event.
  bool is_current() const { return thread_.is_current(); }

  // Runs `work(stop)` on the device thread and returns its result. The wait wakes every
  // kSignalCheckInterval to run Python's signal handlers (they run on the main thread only).
  // When a handler raises, KeyboardInterrupt for Ctrl-C, or once end_operations() was called,
  // the operation winds down and is stopped kStopGrace later (operation_stop.hpp). It is always
  // awaited, and a handler's exception is raised in place of its result. GIL held.
  template <typename Work>
  auto call(Work&& work);

  // Runs `work()` on the device thread and waits for it without looking at signals: releases
  // and reads, which must not be cut short. On the device thread itself, or once shut, runs
  // `work` at once. GIL held.
  template <typename Work>
  void finish(Work&& work);

  // Asks the operations in hand and queued to end, as Ctrl-C does.
  void end_operations() { ending_.store(true); }

  // Counts a thread as waiting here: call() and finish() from before they release the GIL until
  // they hold it again, and a binding across an operation and the making of its Python result
  // (waiting()), so that the exit never meets the thread in C++ frames that hold Python objects.
  class Waiting {
   public:
    explicit Waiting(std::atomic<int>& count) : count_(count) { ++count_; }
    ~Waiting() {
      if (--count_ == 0) count_.notify_all();
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    std::atomic<int>& count_;
  };
  [[nodiscard]] Waiting waiting() { return Waiting(waiting_); }

  // For the interpreter's exit, once the device is released: waits, with the GIL released,
  // until no thread is left waiting here, then refuses operations and runs releases at once.
  // A thread that waited for the GIL any later could meet the interpreter's finalization, which
  // ends such a thread in a way that C++ frames do not survive. GIL held.
  void shut();
  bool is_shut() const { return shut_; }

 private:
  // Refuses a caller in another process, whose wait would never end.
  void check_process() const;
  // Runs Python's signal handlers; when one raises, keeps its exception in `raised` and winds
  // `stop` down before the GIL is released again, so that a device thread waiting for the GIL
  // in a log event goes on winding down. Called with the GIL released.
  static bool interrupted(OperationStop& stop, std::optional<pybind11::error_already_set>& raised);

  pid_t process_;
  std::atomic<bool> ending_{false};
  bool shut_ = false;  // read and written with the GIL held
  std::atomic<int> waiting_{0};
  DeviceThread thread_;  // last, so that it ends before the members above go
};

template <typename Work>
auto DeviceAccess::call(Work&& work) {
  namespace py = pybind11;
  using Clock = std::chrono::steady_clock;
  using Result = std::invoke_result_t<Work&, const OperationStop&>;
  check_process();
  if (thread_.is_current()) {
    throw std::runtime_error("a KIV device cannot be used from its own log events");
  }
  if (shut_) throw py::value_error("the runtime is closed");
  OperationStop stop;
  // The device thread holds the task until it has run it, so the result's shared state
  // outlives the call that makes it ready.
  auto task = std::make_shared<std::packaged_task<Result()>>(
      [&work, &stop] { return work(std::as_const(stop)); });
  std::future<Result> result = task->get_future();
  thread_.post([task] { (*task)(); });
  std::optional<py::error_already_set> raised;
  const Waiting waiting(waiting_);
  {
    const py::gil_scoped_release released;
    // The task refers to `work` and `stop`, so nothing leaves before it has run.
    std::optional<Clock::time_point> stop_at;
    while (result.wait_for(kSignalCheckInterval) != std::future_status::ready) {
      const Clock::time_point now = Clock::now();
      if (stop_at) {
        if (now >= *stop_at) stop.stop();
      } else if (ending_.load() || interrupted(stop, raised)) {
        stop.wind_down();
        stop_at = now + kStopGrace;
      }
    }
  }
  if (raised) throw std::move(*raised);
  return result.get();
}

template <typename Work>
void DeviceAccess::finish(Work&& work) {
  check_process();
  if (shut_ || thread_.is_current()) {
    work();
    return;
  }
  auto task = std::make_shared<std::packaged_task<void()>>(std::forward<Work>(work));
  std::future<void> done = task->get_future();
  thread_.post([task] { (*task)(); });
  const Waiting waiting(waiting_);
  {
    const pybind11::gil_scoped_release released;
    done.wait();
  }
  done.get();
}

}  // namespace kiv::python
