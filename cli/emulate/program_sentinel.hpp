// What ends the processes of a program kiv emulate ran when kiv itself is killed outright: the
// program's first process goes with kiv (it is killed when its parent dies), but processes it
// started would run on with the emulated device preloaded. A small process of kiv's own waits on
// a pipe only kiv writes to; when kiv is gone without saying it ended, it kills every process of
// this user whose environment carries the run's mark (the emulator's variable naming this run's
// audit file), which each process of the program inherits.
#pragma once

#include <sys/types.h>

#include <string>

#include "kiv/base/file_descriptor.hpp"

namespace kiv::cli {

class ProgramSentinel {
 public:
  // `mark` is the "NAME=VALUE" entry the program's processes carry in their environment. A
  // sentinel that cannot be started leaves the program as before: killed with kiv alone.
  explicit ProgramSentinel(std::string mark);
  // Tells it kiv ended as it should, and waits for it.
  ~ProgramSentinel();
  ProgramSentinel(const ProgramSentinel&) = delete;
  ProgramSentinel& operator=(const ProgramSentinel&) = delete;

 private:
  pid_t pid_ = -1;
  base::FileDescriptor told_;  // the pipe's write end
};

}  // namespace kiv::cli
