// A failed wait seen from one step of a longer operation (a loader batch, a phase of a host
// call): the error names the step, then gives the wait's own text.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

// A cancelled wait stays Cancelled ("{step}: {message}"), so callers can tell a stop they
// asked for from a device that did not answer; any other failure becomes a Timeout whose text
// is "{step}: " followed by the wait error's display text.
inline DriverError wait_failure(std::string_view step, const DriverError& wait_error) {
  if (const auto* cancelled = std::get_if<DriverError::Cancelled>(&wait_error.value())) {
    return DriverError::cancelled(fmt::format("{}: {}", step, cancelled->message));
  }
  return DriverError::timeout(fmt::format("{}: {}", step, wait_error.display()));
}

}  // namespace kiv::driver
