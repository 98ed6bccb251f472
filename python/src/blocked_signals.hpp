// Every signal blocked on the calling thread for a scope, so that the threads started meanwhile
// inherit the blocked mask and signals keep reaching the Python threads.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kiv::python {

// Blocks every signal on the calling thread for its lifetime, then restores the old mask; a
// thread started meanwhile inherits the blocked mask.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace kiv::python
