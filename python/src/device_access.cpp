#include "device_access.hpp"

#include <unistd.h>

#include <thread>

namespace kiv::python {

namespace py = pybind11;

DeviceAccess::DeviceAccess() : process_(getpid()) {}

bool DeviceAccess::in_this_process() const {
  return getpid() == process_;
}

DeviceAccess::Inside DeviceAccess::enter() {
  if (exiting_) throw py::value_error("the runtime is closed");
  return Inside(inside_);
}

void DeviceAccess::await_inside(std::chrono::milliseconds bound) {
  // Once the exit began nobody comes in, so the count only falls.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const py::gil_scoped_release released;
  while (inside_.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DeviceAccess::check_process() const {
  if (!in_this_process()) throw std::runtime_error("the runtime was opened by another process");
}

bool DeviceAccess::interrupted(OperationStop& stop, std::optional<py::error_already_set>& raised) {
  const py::gil_scoped_acquire acquired;
  if (PyErr_CheckSignals() == 0) return false;
  raised.emplace();
  stop.wind_down();
  return true;
}

}  // namespace kiv::python
