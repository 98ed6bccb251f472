// The libraries' log events routed to Python's logging: an event of kiv_package (kiv_driver)
// goes to the logger "kiv.package" ("kiv.driver") at TRACE (5), DEBUG or INFO. The record's
// message is the event's followed by its fields, "opening KIV device path=/dev/kiv0"; the
// event's own message is the record's `event` attribute and each field an attribute too. The
// bridge listens only at the levels some handler listens at, so that events nobody reads are
// neither formatted nor handed to Python.
#pragma once

#include <pybind11/pybind11.h>

namespace kiv::python {

// Python level of the libraries' trace events, registered under the name "TRACE".
inline constexpr int kTraceLevel = 5;

// Registers the TRACE level name and removes the bridge when the interpreter exits.
void add_log_bridge(pybind11::module_& module);

// Looks at the loggers of the libraries' targets again and listens at the lowest level one of
// them would pass to a handler. Called with the GIL held before every library operation, so a
// logging configuration made in between takes effect at the next operation.
void route_log_events();

}  // namespace kiv::python
