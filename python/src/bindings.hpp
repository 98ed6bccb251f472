// The Python classes of the kiv module, one group per library.
#pragma once

#include <pybind11/pybind11.h>

namespace kiv::python {

// kiv.Application and the read-only views of its tables.
void add_application_classes(pybind11::module_& module);
// kiv.Runtime and kiv.HostSession.
void add_runtime_classes(pybind11::module_& module);
// kiv.DevicePool.
void add_pool_class(pybind11::module_& module);

}  // namespace kiv::python
