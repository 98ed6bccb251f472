// SIGINT, SIGTERM and SIGHUP (a closed terminal) turned into a stop token for a program that
// drives a device. Runtime::open blocks every signal of the thread that calls it, for good, so
// without this a program that opened a runtime no longer ends on Ctrl-C or SIGTERM. A thread of
// the helper's own waits for those signals; the program looks at requested() between its steps
// (load batches, calls) and ends there, releasing the device. A device that still answers
// finishes the step in hand first, so that nothing it is reading or writing is released under
// it; one that has stopped answering is let go after a grace period of 2 s, through token(),
// which the runtime is given (Runtime::set_stop_token), instead of at its deadline. A second stop
// signal ends the program at once by that signal's default action, whatever it is waiting in (a
// write to a pipe nobody reads), as a person pressing Ctrl-C twice expects. A signal the process
// ignores (nohup, a background job of a script) stays ignored.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "kiv/base/export.hpp"
#include "kiv/runtime/runtime_error.hpp"

namespace kiv::runtime {

class KIV_EXPORT StopSignals {
 public:
  // Blocks those of SIGINT, SIGTERM and SIGHUP that are not ignored on the calling thread (and
  // so on the threads it starts later) and starts the thread that waits for them. Call it
  // before Runtime::open and before starting other threads, so that no thread takes them.
  // Fails with Io "start signal watcher" (the signals unblocked again) when no thread can be
  // started.
  [[nodiscard]] static std::expected<StopSignals, RuntimeError> watch();

  // A moved-from StopSignals may only be destroyed or assigned to. Assigning hands this one's
  // watcher to `other`, whose destruction ends it.
  StopSignals(StopSignals&&) noexcept = default;
  StopSignals& operator=(StopSignals&& other) noexcept {
    std::swap(watcher_, other.watcher_);
    return *this;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Ends the waiting thread and gives the calling thread back the signal mask watch() found: a
  // signal pending by then takes its course. Call it on the thread that called watch().
  ~StopSignals();

  // Stop is requested on this token when one of the signals arrived and the grace period since
  // has passed.
  std::stop_token token() const { return watcher_->stop.get_token(); }
  // Whether one of them has arrived.
  [[nodiscard]] bool requested() const { return signal() != 0; }
  // The signal that arrived (SIGINT, SIGTERM or SIGHUP), or 0 while none has.
  [[nodiscard]] int signal() const { return watcher_->signal.load(); }

  static constexpr std::chrono::seconds kGrace{2};

 private:
  // Kept in one place on the heap, so that the thread's view of it survives a move.
  struct Watcher {
    sigset_t watched;
    sigset_t found;  // the calling thread's mask before watch()
    std::atomic<int> signal{0};
    std::stop_source stop;
    std::jthread thread;  // last: it uses the members above
  };

  explicit StopSignals(std::unique_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}

  std::unique_ptr<Watcher> watcher_;
};

}  // namespace kiv::runtime
