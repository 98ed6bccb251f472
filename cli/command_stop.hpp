// How a command that drives a device ends on SIGINT, SIGTERM or SIGHUP: the runtime's
// StopSignals watch for them, and the command looks for one between its steps, then releases
// the device and ends with the usual status, 128 + the signal's number.
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>
#include <utility>

#include "command_failure.hpp"

#include "kiv/runtime/stop_signals.hpp"

namespace kiv::cli {

class CommandStop {
 public:
  // Starts watching the signals (StopSignals::watch); a failure ends the program like fail().
  CommandStop();

  std::stop_token token() const { return signals_.token(); }
  [[nodiscard]] bool requested() const { return signals_.requested(); }
  // When one has arrived: ends the program with status 128 + the signal's number, releasing what
  // the command holds, and reports "kiv: stopped by SIGINT" (SIGTERM, SIGHUP).
  void end_if_requested() const;
  // The value of `result`; a failure ends the command as the signal asks when one has arrived
  // (a wait it cut short fails too), else as value_or_fail() does.
  template <typename T, typename Error>
  T value_or_fail(std::expected<T, Error>&& result, std::string_view about = {}) const {
    if (!result) end_if_requested();
    return cli::value_or_fail(std::move(result), about);
  }

 private:
  runtime::StopSignals signals_;
};

}  // namespace kiv::cli
