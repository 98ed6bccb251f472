// How a device operation is asked to end early, as `kiv` ends one on SIGINT: first it winds
// down, so that a device that still answers finishes the step in hand (a load stops after the
// batch it is on, a call finishes), then, when that takes longer than the grace period, it is
// stopped: the device's waits end at their next poll and the library undoes its device effects
// as for any failure.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

namespace kiv::python {

// How long a winding-down operation may go on before it is stopped.
inline constexpr std::chrono::seconds kStopGrace{2};

class OperationStop {
 public:
  void wind_down() { winding_down_.store(true); }
  bool winding_down() const { return winding_down_.load(); }
  void stop() { source_.request_stop(); }
  // The token the device is given for the operation.
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::atomic<bool> winding_down_{false};
  std::stop_source source_;
};

}  // namespace kiv::python
