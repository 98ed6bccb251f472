// How a command that drives a device ends on SIGINT, SIGTERM or SIGHUP: the runtime's
// StopSignals watch for them, and the command looks for one between its steps, then releases
// the device and ends with the usual status, 128 + the signal's number.
#pragma once

#include <stop_token>
#include <string>

#include "kiv/runtime/stop_signals.hpp"

namespace kiv::cli {

class CommandStop {
 public:
  // Starts watching the signals (StopSignals::watch); a failure ends the program like fail().
  CommandStop();

  std::stop_token token() const { return signals_.token(); }
  [[nodiscard]] bool requested() const { return signals_.requested(); }
  // When one has arrived: prints "kiv: stopped by SIGINT" (SIGTERM, SIGHUP) on stderr and ends
  // the program with status 128 + the signal's number, releasing what the command holds.
  void end_if_requested() const;
  // A failure of the command: ends it as the signal asks when one has arrived (a wait it cut
  // short fails too), else as fail() does with `text`.
  [[noreturn]] void fail(const std::string& text) const;

 private:
  runtime::StopSignals signals_;
};

}  // namespace kiv::cli
