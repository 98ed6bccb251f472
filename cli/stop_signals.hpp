// SIGINT, SIGTERM and SIGHUP (a closed terminal) for commands that drive a device.
// Runtime::open blocks every signal on the thread that opens the device, so a command holds
// these back itself from just before, and a thread of its own waits for them. The command looks
// for one between steps (load batches, calls) and then releases the device and ends with the
// usual status, 128 + the signal's number. A device that still answers finishes the step in
// hand first, so that nothing it is reading or writing is released under it; one that has
// stopped answering is let go after a grace period, through the stop token the runtime is given,
// instead of at its deadline. A signal that was ignored when the command started (nohup, a
// background job of a script) stays ignored.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "command_failure.hpp"

namespace kiv::cli {

class StopSignals {
 public:
  // Blocks those of SIGINT, SIGTERM and SIGHUP that are not ignored on the calling thread (and
  // so on the threads it starts later) and starts waiting for them.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Stop is requested on this token when one of them arrived and the grace period since has
  // passed.
  std::stop_token token() const { return stop_.get_token(); }
  // Whether one of them has arrived.
  [[nodiscard]] bool requested() const { return signal_.load() != 0; }
  // When one has arrived: prints "kiv: stopped by SIGINT" (SIGTERM, SIGHUP) on stderr and ends
  // the program with status 128 + the signal's number, releasing what the command holds.
  void end_if_requested() const;
  // The value of `result`; a failure ends the command as the signal asks when one has arrived
  // (a wait it cut short fails too), else as value_or_fail() does.
  template <typename T, typename Error>
  T value_or_fail(std::expected<T, Error>&& result, std::string_view about = {}) const {
    if (!result) end_if_requested();
    return cli::value_or_fail(std::move(result), about);
  }

 private:
  static constexpr std::chrono::seconds kGrace{2};

  sigset_t watched_;
  std::atomic<int> signal_{0};
  std::stop_source stop_;
  std::jthread watcher_;  // last: it uses the members above
};

}  // namespace kiv::cli
