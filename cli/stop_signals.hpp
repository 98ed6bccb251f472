// SIGINT and SIGTERM for commands that drive a device. Runtime::open blocks every signal on the
// thread that opens the device, so a command holds these two back itself from just before, and
// looks for them between steps (load batches, calls): it then releases the device and ends with
// the usual status, 128 + the signal's number, instead of hanging on or dying mid-protocol.
#pragma once

namespace kiv::cli {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM on the calling thread; from now on they wait to be looked at.
  StopSignals();

  // Whether SIGINT or SIGTERM has arrived; a pending one is taken and remembered.
  [[nodiscard]] bool requested();
  // When one has arrived: prints "kiv: stopped by SIGINT" (or SIGTERM) on stderr and ends the
  // program with status 128 + the signal's number, releasing what the command holds.
  void end_if_requested();

 private:
  int signal_ = 0;
};

}  // namespace kiv::cli
