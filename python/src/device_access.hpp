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
// How long the interpreter's exit waits for the threads still inside: the operations in hand
// were stopped kStopGrace after the exit began, a call's wait ends up to 4 s after it began
// once stopped (a device that answers within that time finishes the call), and those threads
// only make their answers.
inline constexpr std::chrono::seconds kExitWait{7};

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

  // Counts the calling thread as inside while it lives. A thread that waits for the GIL once the
  // interpreter finalizes is ended in a way that C++ frames holding Python objects do not
  // survive, so the exit waits for the threads inside (await_inside()).
  class Inside {
   public:
    explicit Inside(std::atomic<int>& count) : count_(count) { ++count_; }
    ~Inside() { --count_; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    std::atomic<int>& count_;
  };

  // Counts the calling thread in, or, once the exit began, raises ValueError "the runtime is
  // closed". Every entry point of a runtime and its sessions takes it first, before it runs
  // any Python code, and keeps it until its answer is a Python object. GIL held.
  [[nodiscard]] Inside enter();

  // Runs `work(stop)` on the device thread and returns its result. The wait wakes every
  // kSignalCheckInterval to run Python's signal handlers (they run on the main thread only).
  // When a handler raises, KeyboardInterrupt for Ctrl-C, or once end_operations() was called,
  // the operation winds down and is stopped kStopGrace later (operation_stop.hpp). It is always
  // awaited, and a handler's exception is raised in place of its result. Refused from the device
  // thread itself and once the exit began. GIL held.
  template <typename Work>
  auto call(Work&& work);

  // Runs `work()` on the device thread and waits for it without looking at signals: releases
  // and reads, which must not be cut short. On the device thread itself, runs `work` at once.
  // GIL held.
  template <typename Work>
  void finish(Work&& work);

  // Asks the operations in hand and queued to end, as Ctrl-C does.
  void end_operations() { ending_.store(true); }

  // Marks, while it lives, that the device thread runs a load's progress callback, so that a
  // call from there is refused in those words. Device thread.
  class ReportingProgress {
   public:
    explicit ReportingProgress(bool& flag) : flag_(flag) { flag_ = true; }
    ~ReportingProgress() { flag_ = false; }
    ReportingProgress(const ReportingProgress&) = delete;
    ReportingProgress& operator=(const ReportingProgress&) = delete;

   private:
    bool& flag_;
  };
  [[nodiscard]] ReportingProgress reporting_progress() {
    return ReportingProgress(reporting_progress_);
  }

  // The interpreter's exit: from begin_exit() on, every entry is refused, so that only the
  // threads inside already are left; await_inside() then waits for them, at most `bound`, with
  // the GIL released. GIL held.
  void begin_exit() { exiting_ = true; }
  bool exiting() const { return exiting_; }
  void await_inside(std::chrono::milliseconds bound);

 private:
  // Refuses a caller in another process, whose wait would never end.
  void check_process() const;
  // Runs Python's signal handlers; when one raises, keeps its exception in `raised` and winds
  // `stop` down before the GIL is released again, so that a device thread waiting for the GIL
  // in a log event goes on winding down. Called with the GIL released.
  static bool interrupted(OperationStop& stop, std::optional<pybind11::error_already_set>& raised);

  pid_t process_;
  std::atomic<bool> ending_{false};
  bool exiting_ = false;             // read and written with the GIL held
  bool reporting_progress_ = false;  // device thread
  std::atomic<int> inside_{0};
  DeviceThread thread_;  // last, so that it ends before the members above go
};

template <typename Work>
auto DeviceAccess::call(Work&& work) {
  namespace py = pybind11;
  using Clock = std::chrono::steady_clock;
  using Result = std::invoke_result_t<Work&, const OperationStop&>;
  check_process();
  if (thread_.is_current()) {
    throw std::runtime_error(
        reporting_progress_
            ? "a load's progress callback cannot re-enter its runtime: it runs inside the load"
            : "a KIV device cannot be used from its own log events");
  }
  const Inside inside = enter();
  OperationStop stop;
  // The device thread holds the task until it has run it, so the result's shared state
  // outlives the call that makes it ready.
  auto task = std::make_shared<std::packaged_task<Result()>>(
      [&work, &stop] { return work(std::as_const(stop)); });
  std::future<Result> result = task->get_future();
  thread_.post([task] { (*task)(); });
  std::optional<py::error_already_set> raised;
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
  if (thread_.is_current()) {
    work();
    return;
  }
  // Counted without enter(): the exit's own close runs here too.
  const Inside inside(inside_);
  auto task = std::make_shared<std::packaged_task<void()>>(std::forward<Work>(work));
  std::future<void> done = task->get_future();
  thread_.post([task] { (*task)(); });
  {
    const pybind11::gil_scoped_release released;
    done.wait();
  }
  done.get();
}

}  // namespace kiv::python
