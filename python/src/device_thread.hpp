// The thread that drives one device for Python. Every device operation of a runtime and its
// sessions runs here, one at a time in the order asked: the Python thread that asked keeps its
// own signal mask (Runtime::open blocks every signal on the thread that opens), so the main
// thread still sees Ctrl-C while it waits, and no two Python threads drive a device at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kiv::python {

class DeviceThread {
 public:
  // Starts the thread with every signal blocked, so that signals reach the Python threads.
  DeviceThread();
  // Runs the tasks already queued, then ends the thread.
  ~DeviceThread();
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  // Queues `task`; it runs on the device thread after the tasks queued before it.
  void post(std::function<void()> task);
  // Whether the caller is the device thread itself (a log handler or a finalizer that Python
  // runs while a task emits a log event).
  bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kiv::python
