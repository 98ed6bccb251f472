// A program kiv runs as its child and waits for (kiv emulate): started with fork and exec,
// killed when kiv dies, sent the termination signals sent to kiv, and reaped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kiv::cli {

// How a child ended.
struct ChildEnd {
  pid_t pid;
  int status;  // as waitpid gives it

  // The signal that killed it, or 0 when it exited.
  int signal() const;
  // What a shell says of it: its exit status, or 128 + the signal that killed it.
  int exit_status() const;
};

// Holds SIGTERM, SIGHUP, SIGINT and SIGCHLD back from here until kiv exits, and returns the
// signal mask from before, which a child starts with. From here on a signal sent to kiv is
// either forwarded to the child or left pending: what kiv does once the child ended (its
// report, its clean-up) always happens.
sigset_t hold_forwarded_signals();

// Runs `program` (its first word looked up in PATH) with `environment` until it ends, with the
// signal mask `original_mask` and SIGPIPE at its default action (kiv ignores it for itself). The
// program runs in a process group of its own, which has the terminal while kiv is in the
// foreground: what the terminal sends reaches the program alone, and a Ctrl-Z stops kiv with it.
// SIGTERM, SIGHUP and SIGINT sent to kiv, or to kiv's process group, go on to the program's group
// once. The child is killed when kiv dies, so that a kiv killed outright leaves no program behind.
// Fails as fail() does when the program cannot be started or waited for.
ChildEnd run_child(std::vector<std::string> program, std::vector<std::string> environment,
                   const sigset_t& original_mask);

}  // namespace kiv::cli
