// The device program: the emulated tile program a load put at the image base of tile 0,
// answering the host's side of the host exchange. Mark 1 on 0x302C after the load starts a
// session; the host's first 1 on HSP register 0x3030 after it ends the start-up (the pages
// the host attached are checked then); every later 1 is a phase of a call, whose command word
// the device reads from the command page at the call's first phase. The device claims each 1
// (the register's upper half marks the claim; the host reads only the low half), moves the
// phase's data through the attached pages with process_vm_readv/process_vm_writev, and
// clears the register. The protocol checker records every departure it sees.
//
// When data moves, for a call of I input batches and O output batches:
//   ordinary call   phase 0: the output areas are checked for the poison byte 0xA5 and the
//                   whole input is read; last phase: the whole output is written.
//   streaming call  (slices share page storage) phase 2k, k < I: input batch k is read;
//                   phase 2(I + j) + 1: output batch j is written (the host captures it at
//                   phase 2(I + j + 1)); last phase: the batches not written yet are written.
//                   Other phases move nothing.
// The output is computed from the input read so far when the first output byte is written.
//
// A call the host leaves in flight, the program still expecting phases of it, is a violation
// when the session ends (a page of the program detached, or a new session started) and, for
// the audit, while it lasts. A call the device stalled is not the host's doing and counts not,
// but the device may still use its pages: detaching one under it is a violation. The host
// rightly leaves them attached, and the kernel driver releases them when the node is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device_program_pages.hpp"
#include "kernel_driver.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "kiv/emulator/tile_program.hpp"
#include "register_window.hpp"
#include "violation_log.hpp"
#include "watched_register.hpp"

namespace kiv::emulator {

class DeviceProgram {
 public:
  using Clock = std::chrono::steady_clock;

  DeviceProgram(RegisterWindow& window, WatchedRegister& marks, const KernelDriver& driver,
                ViolationLog& violations, const Options& options)
      : window_(window),
        marks_(marks),
        violations_(violations),
        options_(options),
        pages_(driver, violations) {}

  // The application started: the program at the start of tile 0's memory (empty when tile 0
  // was not loaded) runs, if there is one and the device accepts it.
  void load(std::span<const std::uint8_t> tile_memory);
  // A new load began: no program runs.
  void unload();
  // The host wrote `mark` (not 0) to 0x302C while the application runs.
  void on_mark(std::uint32_t mark, Clock::time_point now);
  // Claims a 1 the host wrote to 0x3030, when the program can take one now. The device thread
  // looks at 0x3030 before 0x302C, so that an acknowledgement it sees came after any mark it
  // sees in the same look.
  bool claim_acknowledgement();
  // Handles a claimed acknowledgement, and gives an answer that is due.
  void step(Clock::time_point now, bool acknowledged);
  // Whether the host is likely to write 0x3030 soon (a session starting, a call in flight or
  // just answered): the device thread then looks more often.
  bool expects_host(Clock::time_point now) const;

  // The host attached a buffer; what 0x3044 holds now is kept for the start-up check. Runs on
  // the host's thread.
  void note_attachment(const Attachment& attachment);
  // Buffer `index` was detached, or released when the node was closed (`at_close`); the end of
  // the session, if it is a page of the program. Runs on the host's thread.
  void note_detachment(std::uint32_t index, bool at_close);
  // The call the host left in flight, described for the audit; nothing when there is none or
  // the device stalled it.
  std::optional<std::string> call_left_in_flight() const;
  // The pages of a call the device stalled that were released when the node was closed.
  std::vector<std::uint32_t> released_under_stalled_call() const;

 private:
  enum class Stage { none, loaded, starting, ready, in_call, ended };

  // The call being run, from its first phase to its last.
  struct Flight {
    const ProgramCall* call;
    std::uint64_t number;  // calls of the session before this one
    bool streaming;
    std::uint32_t phase = 0;  // the phase the next 1 acknowledges
    std::vector<SliceBatch> input_batches = {};
    std::vector<SliceBatch> output_batches = {};
    std::size_t output_batches_written = 0;
    std::vector<std::uint8_t> input = {};
    std::vector<std::uint8_t> output = {};  // empty until computed
  };

  // The call in flight, for the checks made on the host's thread.
  struct CallInFlight {
    std::uint32_t command;
    std::uint32_t phases_run;
    std::uint32_t phases;
    std::vector<std::uint32_t> pages;  // the program's
    bool stalled;                      // by the device, not left by the host

    // "command C left in flight after N of its M phases"
    std::string describe() const;
  };

  void on_acknowledgement(Clock::time_point now);
  bool begin_call();
  void run_phase(Clock::time_point now);
  void read_input_batch(const SliceBatch& batch, const std::string& when);
  void write_output_batches(std::size_t through, const std::string& when);
  void check_poison(const std::string& when);
  // Clears the claim now, or after the configured delay.
  void answer_after_delay(Clock::time_point now, std::string what);
  void answer(Clock::time_point now);
  // Shares the call in flight, unless the device stalled it, with the host's thread.
  void share_flight();
  // Records the call in flight, if any, as left there by `ending`, and forgets it.
  void end_flight_record(const std::string& ending);

  RegisterWindow& window_;
  WatchedRegister& marks_;
  ViolationLog& violations_;
  const Options& options_;
  ProgramPages pages_;

  // Device-thread state.
  std::optional<TileProgram> program_;
  std::string absence_ = "no application was loaded";  // why no program runs
  Stage stage_ = Stage::none;
  std::uint64_t calls_started_ = 0;  // in this session
  std::optional<Flight> flight_;
  std::optional<Clock::time_point> answer_due_;
  std::string answering_;  // what the claim being answered acknowledged
  bool stalled_ = false;
  Clock::time_point last_activity_{};
  std::vector<std::uint8_t> scratch_;

  mutable std::mutex mutex_;  // guards the shared flight, used on the host's thread
  std::optional<CallInFlight> shared_flight_;
  std::vector<std::uint32_t> released_under_stall_;
};

}  // namespace kiv::emulator
