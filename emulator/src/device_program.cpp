/*
 * Runs the emulated tile program as a state machine driven by two host registers. A load parses
 * the program, a mark on 0x302C starts a session, and each claimed 1 on 0x3030 then goes through
 * step to the start-up check or to one phase of a call, which moves data and ends in an answer
 * that clears the register. The device thread owns the program, the stage and the flight. The
 * host's thread sees only a copy of the flight, kept under the mutex, so each change to the flight
 * has to be shared again. Departures from the protocol are recorded as violations, and where the
 * device cannot go on it withholds the answer.
 */
#include "device_program.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "device_registers.hpp"
#include "program_operation.hpp"

namespace kiv::emulator {

namespace {

constexpr std::uint32_t kSessionStartMark = 1;
constexpr std::uint8_t kPoison = 0xA5;
constexpr std::uint64_t kCommandWordBytes = 4;
// How long after its last answer the device keeps looking often: calls come in bursts.
constexpr auto kLinger = std::chrono::milliseconds(20);

}  // namespace

// Starts from a full unload, so nothing of an earlier program survives a refused one. Only a
// program that has the magic but does not parse is a violation here; the other cases just set the
// reason, which on_mark reports if the host tries to start a session.
void DeviceProgram::load(std::span<const std::uint8_t> tile_memory) {
  unload();
  if (options_.no_program) {
    absence_ = "the device was told to run none";
  } else if (tile_memory.empty()) {
    absence_ = "tile 0 was not loaded";
  } else if (!starts_with_tile_program(tile_memory)) {
    absence_ = "no emulated tile program in tile 0";
  } else if (auto program = parse_tile_program(tile_memory); !program) {
    violations_.add(fmt::format("emulated tile program in tile 0 refused: {}", program.error()));
    absence_ = "the emulated tile program in tile 0 was refused";
  } else {
    program_ = std::move(*program);
    stage_ = Stage::loaded;
  }
}

// The flight points into the program's calls, so both go together. Sharing comes last because it
// copies the flight: with none left it clears the host thread's record, and no violation is added
// for a call cut short this way.
void DeviceProgram::unload() {
  program_.reset();
  absence_ = "tile 0 was not loaded";
  stage_ = Stage::none;
  flight_.reset();
  answer_due_.reset();
  stalled_ = false;
  share_flight();
}

// A mark that is refused returns before the answer at the end, so the register is not answered.
// For an accepted mark the answer comes last, once the session state is reset.
void DeviceProgram::on_mark(std::uint32_t mark, Clock::time_point now) {
  if (mark != kSessionStartMark) {
    violations_.add(fmt::format(
        "mark {} on 0x302C while the application runs; a session starts with mark 1", mark));
    return;
  }
  if (!program_) {
    violations_.add(fmt::format(
        "session start-up (mark 1 on 0x302C), but no emulated tile program runs: {}", absence_));
    return;
  }
  // Has to run while the shared record of the old session's call still exists. The resets below
  // touch only the device thread's own state.
  end_flight_record("a new session started");
  stage_ = Stage::starting;
  // Call numbers restart with the session; running_xor and the stall and skip options count from
  // here.
  calls_started_ = 0;
  flight_.reset();
  answer_due_.reset();
  stalled_ = false;
  last_activity_ = now;
  marks_.answer(0);
}

// The exchange succeeds only if the register still holds the host's 1, so each 1 is taken once.
// While an answer is due or a call is stalled, a new 1 stays in the register unclaimed.
bool DeviceProgram::claim_acknowledgement() {
  return program_ && !answer_due_ && !stalled_ &&
         window_.store_if_unchanged(kHostSyncRegister, kHostAcknowledgement, kHostSyncClaimed);
}

// The two cases do not compete: nothing is claimed while an answer is due, so a claimed 1 never
// pushes a due answer aside.
void DeviceProgram::step(Clock::time_point now, bool acknowledged) {
  if (acknowledged) {
    on_acknowledgement(now);
  } else if (answer_due_ && now >= *answer_due_) {
    answer(now);
  }
}

// A stalled call keeps its flight, so this stays true until a new session or a load clears it.
bool DeviceProgram::expects_host(Clock::time_point now) const {
  return stage_ == Stage::starting || flight_ || answer_due_ || now - last_activity_ < kLinger;
}

void DeviceProgram::note_attachment(const Attachment& attachment) {
  pages_.note_attachment(attachment.index, window_.load(kStreamingConfig));
}

// Looks at all pages of the program, not only those the current call uses; other buffers are
// ignored.
void DeviceProgram::note_detachment(std::uint32_t index, bool at_close) {
  std::lock_guard lock(mutex_);
  if (!shared_flight_ ||
      std::ranges::find(shared_flight_->pages, index) == shared_flight_->pages.end()) {
    return;
  }
  // The shared record is kept here, so that the other pages released by the same close are
  // collected too.
  if (shared_flight_->stalled && at_close) {
    released_under_stall_.push_back(index);
    return;
  }
  violations_.add(fmt::format("{}{}: page {} was detached", shared_flight_->describe(),
                              shared_flight_->stalled ? ", stalled by the device" : "", index));
  // Forgetting the record makes one lost call one violation: if three pages are detached in a row,
  // only the first is reported. The device thread's own flight is left as it is.
  shared_flight_.reset();
}

std::optional<std::string> DeviceProgram::call_left_in_flight() const {
  std::lock_guard lock(mutex_);
  if (!shared_flight_ || shared_flight_->stalled) return std::nullopt;
  return shared_flight_->describe();
}

std::vector<std::uint32_t> DeviceProgram::released_under_stalled_call() const {
  std::lock_guard lock(mutex_);
  return released_under_stall_;
}

std::string DeviceProgram::CallInFlight::describe() const {
  return fmt::format("command {} left in flight after {} of its {} phases", command, phases_run,
                     phases);
}

// A stalled call is shared too, flagged as stalled, and the readers decide what that means. The
// copy is built before the lock is taken, so the host's thread waits only for the move. With no
// flight this clears the record.
void DeviceProgram::share_flight() {
  std::optional<CallInFlight> shared;
  if (flight_) {
    shared =
        CallInFlight{flight_->call->command, flight_->phase, flight_->call->phases, {}, stalled_};
    for (const ProgramPage& page : program_->pages) shared->pages.push_back(page.index);
  }
  std::lock_guard lock(mutex_);
  shared_flight_ = std::move(shared);
}

void DeviceProgram::end_flight_record(const std::string& ending) {
  std::lock_guard lock(mutex_);
  if (!shared_flight_) return;
  if (!shared_flight_->stalled) {
    violations_.add(fmt::format("{}: {}", shared_flight_->describe(), ending));
  }
  shared_flight_.reset();
}

// The stages that return without answering leave the claim in 0x3030, so the host waits in vain.
void DeviceProgram::on_acknowledgement(Clock::time_point now) {
  last_activity_ = now;
  switch (stage_) {
    case Stage::none:
      return;
    case Stage::loaded:
      violations_.add(
          "host call started before the host pages were attached: 0x3030 acknowledged before "
          "the session start-up (mark 1 on 0x302C)");
      return;
    case Stage::ended:
      violations_.add(
          fmt::format("0x3030 acknowledged after the program ended: it runs {} call(s) a session",
                      program_->end_after_calls));
      return;
    case Stage::starting:
      // Records what is wrong but does not stop the session: it becomes ready and the start-up is
      // answered either way.
      pages_.check_start_up(*program_);
      stage_ = Stage::ready;
      answer_after_delay(now, "start-up");
      return;
    case Stage::ready:
      // The same 1 both opens the call and runs its phase 0. If the call is refused the stage
      // stays ready, so the next 1 is again taken as the start of a call.
      if (!begin_call()) return;
      stage_ = Stage::in_call;
      run_phase(now);
      return;
    case Stage::in_call:
      run_phase(now);
      return;
  }
}

// The first phase of a call: the command word names the call. A call the device cannot run
// is not answered, and the host times out.
bool DeviceProgram::begin_call() {
  if (!pages_.attached_for_call(*program_)) return false;
  std::uint8_t word[kCommandWordBytes];
  if (!pages_.read(program_->command_page, program_->command_offset, word, "the command word")) {
    return false;
  }
  // Little-endian: the bytes 07 01 00 00 give command 0x107, or 263.
  const std::uint32_t command = std::uint32_t{word[0]} | std::uint32_t{word[1]} << 8 |
                                std::uint32_t{word[2]} << 16 | std::uint32_t{word[3]} << 24;
  const auto call = std::ranges::find(program_->calls, command, &ProgramCall::command);
  if (call == program_->calls.end()) {
    violations_.add(fmt::format("unknown command word {} at the start of a host call", command));
    return false;
  }
  // With 0 phases no phase would count as the last one, and the call would never end.
  if (call->phases == 0) {
    violations_.add(
        fmt::format("command {} has no phases, yet the host acknowledged one", command));
    return false;
  }
  // The number is taken only after every refusal above, so refused calls are not counted and the
  // first call of a session is number 0. The call pointer stays valid as long as the program is
  // not replaced.
  Flight flight{.call = &*call, .number = calls_started_++, .streaming = shares_storage(*call)};
  if (flight.streaming) {
    flight.input_batches = slice_batches(call->input_batch_ends, call->inputs.size());
    flight.output_batches = slice_batches(call->output_batch_ends, call->outputs.size());
  } else {
    // An ordinary call ignores the program's batch ends: all its slices form one batch.
    flight.input_batches = {SliceBatch{0, call->inputs.size()}};
    flight.output_batches = {SliceBatch{0, call->outputs.size()}};
  }
  // Bytes of the input image that no slice covers stay 0 and enter the computation as such.
  flight.input.assign(image_length(call->inputs), 0);
  flight_ = std::move(flight);
  return true;
}

// Moves the phase's data, then settles whether the call stalls or ends, then shares the flight and
// answers. In a call with a single phase, phase 0 is also the last, so the poison check, the read
// and the write follow one another in that order.
void DeviceProgram::run_phase(Clock::time_point now) {
  Flight& flight = *flight_;
  const ProgramCall& call = *flight.call;
  const std::uint32_t phase = flight.phase;
  const bool last = phase + 1 == call.phases;
  const std::string when =
      fmt::format("command {}, phase {} of {}", call.command, phase, call.phases);
  const std::size_t inputs = flight.input_batches.size();
  if (!flight.streaming) {
    if (phase == 0) {
      check_poison(when);
      read_input_batch(flight.input_batches.front(), when);
    }
    if (last) write_output_batches(flight.output_batches.size(), when);
  } else if (phase % 2 == 0) {
    // With 2 input batches and 1 output batch, phases 0 and 2 read batches 0 and 1, phase 4 finds
    // no third batch, and phase 5 gives k = 2 and writes output batch 0.
    if (phase / 2 < inputs) read_input_batch(flight.input_batches[phase / 2], when);
  } else if (const std::size_t k = phase / 2;
             k >= inputs && k - inputs < flight.output_batches.size()) {
    write_output_batches(k - inputs + 1, when);
  }
  // Writes nothing if the odd phases have already written every batch.
  if (flight.streaming && last) write_output_batches(flight.output_batches.size(), when);

  // The stall comes after the phase's data has moved; only the answer is withheld. Both numbers
  // count from 0, so call 1, phase 0 is the first phase of the second call.
  stalled_ = options_.stall_at_phase && options_.stall_at_phase->call == flight.number &&
             options_.stall_at_phase->phase == phase;
  if (last && !stalled_) {
    // Destroys what the reference flight names, so it must not be used after this. The text in
    // when is a separate string and still serves the answer below.
    flight_.reset();
    const bool ended =
        program_->end_after_calls != 0 && calls_started_ >= program_->end_after_calls;
    stage_ = ended ? Stage::ended : Stage::ready;
  } else if (!last) {
    ++flight.phase;
  }
  // A call stalled at its last phase stays in flight: the host cannot tell it is done.
  // Before the answer: once 0x3030 reads 0 the host may end the session.
  share_flight();
  if (!stalled_) answer_after_delay(now, when);
}

// Each slice lands at its file offset in the input image, which was sized to the furthest slice
// end. A failed read is recorded by the pages object and the call goes on.
void DeviceProgram::read_input_batch(const SliceBatch& batch, const std::string& when) {
  Flight& flight = *flight_;
  for (std::size_t k = batch.begin; k < batch.end; ++k) {
    const ProgramSlice& slice = flight.call->inputs[k];
    const std::span<std::uint8_t> bytes(flight.input.data() + slice.file_offset, slice.size);
    pages_.read(slice.page, slice.page_offset, bytes, fmt::format("{}: input slice {}", when, k));
  }
}

// Writes the output batches from the first not written yet up to `through` (exclusive).
void DeviceProgram::write_output_batches(std::size_t through, const std::string& when) {
  Flight& flight = *flight_;
  const ProgramCall& call = *flight.call;
  if (flight.output_batches_written >= through) return;
  // A non-empty image is computed once, at the first write. Input batches read after that no
  // longer change the output, even for batches written later.
  if (flight.output.empty()) {
    flight.output.assign(image_length(call.outputs), 0);
    compute_output(call, flight.input, flight.number, flight.output);
  }
  // Skipped batches still count as written, so the call runs to its end and the pages keep what
  // they held.
  const bool skip = options_.skip_output_of_call == flight.number;
  for (; flight.output_batches_written < through; ++flight.output_batches_written) {
    const SliceBatch& batch = flight.output_batches[flight.output_batches_written];
    for (std::size_t k = batch.begin; k < batch.end && !skip; ++k) {
      const ProgramSlice& slice = call.outputs[k];
      const std::string what = fmt::format("{}: output slice {}", when, k);
      const std::span<const std::uint8_t> computed(flight.output.data() + slice.file_offset,
                                                   slice.size);
      if (call.operation != Operation::even_bytes) {
        pages_.write(slice.page, slice.page_offset, computed, what);
        continue;
      }
      // The bytes this operation does not produce must survive, so the page is read, merged and
      // written back. The choice goes by position in the output image, not in the slice: at file
      // offset 3, byte 0 of the slice is image byte 3 and is kept, while byte 1 is image byte 4
      // and is replaced.
      scratch_.resize(slice.size);
      if (!pages_.read(slice.page, slice.page_offset, scratch_, what)) continue;
      for (std::size_t i = 0; i < scratch_.size(); ++i) {
        if (writes_output_byte(call.operation, slice.file_offset + i)) scratch_[i] = computed[i];
      }
      pages_.write(slice.page, slice.page_offset, scratch_, what);
    }
  }
}

// Before an ordinary call the host fills its output areas with 0xA5 (the command word, should
// an area hold it, excepted).
void DeviceProgram::check_poison(const std::string& when) {
  const ProgramCall& call = *flight_->call;
  for (std::size_t k = 0; k < call.outputs.size(); ++k) {
    const ProgramSlice& slice = call.outputs[k];
    scratch_.resize(slice.size);
    if (!pages_.read(slice.page, slice.page_offset, scratch_,
                     fmt::format("{}: output slice {}", when, k))) {
      continue;
    }
    for (std::size_t i = 0; i < scratch_.size(); ++i) {
      const std::uint64_t offset = slice.page_offset + i;
      // For a command word at offset 8, bytes 8 to 11 are excepted. The comparison comes before
      // the subtraction because the offsets are unsigned and would wrap below the command word.
      const bool command_word = slice.page == program_->command_page &&
                                offset >= program_->command_offset &&
                                offset - program_->command_offset < kCommandWordBytes;
      if (scratch_[i] != kPoison && !command_word) {
        violations_.add(
            fmt::format("{}: output slice {} is not poisoned: byte {} of page {} holds {}", when, k,
                        offset, slice.page, scratch_[i]));
        // Ends the whole check, not just this slice, so a call whose areas were never filled gives
        // one violation rather than one per byte.
        return;
      }
    }
  }
}

// With no delay the answer is given within the same step. Otherwise the due time is set, which
// also blocks new claims until step gives the answer; the text is stored for a violation found
// then.
void DeviceProgram::answer_after_delay(Clock::time_point now, std::string what) {
  answering_ = std::move(what);
  if (options_.answer_delay.count() <= 0) {
    answer(now);
  } else {
    answer_due_ = now + options_.answer_delay;
  }
}

// Clears the claim. A host that wrote 1 over it acknowledged again before 0x3030 read 0;
// its 1 stays, and is the next acknowledgement.
void DeviceProgram::answer(Clock::time_point now) {
  answer_due_.reset();
  last_activity_ = now;
  // A plain store of 0 would wipe out a 1 the host has just written, and that acknowledgement
  // would be lost.
  if (!window_.store_if_unchanged(kHostSyncRegister, kHostSyncClaimed, 0) &&
      window_.load(kHostSyncRegister) == kHostAcknowledgement) {
    violations_.add(fmt::format("{}: 0x3030 acknowledged again before it read 0", answering_));
  }
}

}  // namespace kiv::emulator
