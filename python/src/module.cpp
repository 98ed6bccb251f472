// The kiv Python module: the KIV host stack from Python, NumPy in and out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings.hpp"
#include "errors.hpp"
#include "kiv/version.hpp"
#include "log_bridge.hpp"

PYBIND11_MODULE(kiv, module) {
  module.doc() =
      "The KIV host stack: read application packages, bring a device up, load an application "
      "and run its host calls with NumPy arrays.";
  module.attr("__version__") = std::string(kiv::version());
  // NumPy's C API, prepared now with the GIL held. Prepared at the first answer instead, the
  // thread that imports NumPy gives the GIL up, and a second thread's first answer then waits
  // for the preparation while holding the GIL: both freeze.
  pybind11::detail::npy_api::get();
  kiv::python::add_error_classes(module);
  kiv::python::add_log_bridge(module);
  kiv::python::add_application_classes(module);
  kiv::python::add_runtime_classes(module);
  kiv::python::add_pool_class(module);
}
