/*
 * Turns a stop signal noted by the runtime into an Exit that unwinds the command. Construction
 * either yields a running watch or fails the command.
 */
#include "command_stop.hpp"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "command_failure.hpp"

namespace kiv::cli {
namespace {

runtime::StopSignals watch_or_fail() {
  auto signals = runtime::StopSignals::watch();
  if (!signals) fail(signals.error().display());
  return std::move(*signals);
}

}  // namespace

CommandStop::CommandStop() : signals_(watch_or_fail()) {}

void CommandStop::end_if_requested() const {
  const int signal = signals_.signal();
  if (signal == 0) return;
  // SIGINT, number 2, gives status 130; sigabbrev_np returns "INT", without the prefix.
  throw Exit{128 + signal, fmt::format("stopped by SIG{}", sigabbrev_np(signal))};
}

}  // namespace kiv::cli
