#include "device_access.hpp"

#include <unistd.h>

namespace kiv::python {

namespace py = pybind11;

DeviceAccess::DeviceAccess() : process_(getpid()) {}

bool DeviceAccess::in_this_process() const {
  return getpid() == process_;
}

void DeviceAccess::shut() {
  shut_ = true;
  const py::gil_scoped_release released;
  for (int inside = waiting_.load(); inside != 0; inside = waiting_.load()) waiting_.wait(inside);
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
