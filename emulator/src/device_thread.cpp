#include "device_thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>

#include "device_registers.hpp"

namespace kiv::emulator {

namespace {

// How often the device thread looks at the window: as often as the host polls its marks.
// Polling faster costs the host noticeably on small virtual machines.
constexpr auto kPollInterval = std::chrono::microseconds(100);
// While the host is in a call, the device answers well inside one of the host's polls.
constexpr auto kFastPollInterval = std::chrono::microseconds(20);
// A device nothing happened to for this long looks less often, so that idle devices (a host
// with many, most waiting) cost the host next to nothing; the first write after it waits at most
// one idle poll.
constexpr auto kIdleAfter = std::chrono::milliseconds(50);
constexpr auto kIdlePollInterval = std::chrono::milliseconds(1);

// The lowest timer slack the kernel takes: the device thread's short sleeps end when due
// instead of up to 50 us later.
constexpr unsigned long kLowestTimerSlack = 1;

// The processor's hint that this is a busy-wait loop.
void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The mark the host hands over is the low half of the mark register.
constexpr std::uint32_t kMarkMask = 0xFFFF;

// Starts `body` on a thread with every signal blocked from its first instruction on: hardware
// takes none of the program's signals, so a SIGINT or SIGTERM reaches the program's own threads
// and its own handling of them, as it would without the emulator.
template <typename Body>
std::jthread start_without_signals(Body body) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::jthread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

DeviceThread::DeviceThread(RegisterWindow& window, KernelDriver& driver, ViolationLog& violations,
                           const Options& options)
    : window_(window),
      marks_(window, kMarkRegister, kMarkMask),
      autoloader_(window, violations, options.autoloader_delay),
      bootloader_(window, marks_, driver, violations, options),
      program_(window, marks_, driver, violations, options),
      spin_(options.spin),
      thread_(start_without_signals([this](std::stop_token stop) { run(stop); })) {
  driver.observe_attachments(
      [this](const Attachment& attachment) { program_.note_attachment(attachment); });
  driver.observe_detachments(
      [this](std::uint32_t index, bool at_close) { program_.note_detachment(index, at_close); });
}

DeviceThread::~DeviceThread() {
  thread_.request_stop();
  thread_.join();
}

void DeviceThread::activate() {
  {
    std::lock_guard lock(mutex_);
    if (active_) return;
    active_ = true;
  }
  wake_.notify_all();
}

void DeviceThread::write_at(Clock::time_point due, std::uint32_t offset, std::uint32_t value) {
  {
    std::lock_guard lock(mutex_);
    // Kept in order of due time, so that writes falling due together land in that order, as a
    // device that had looked in time would have made them.
    const auto later = std::ranges::upper_bound(scripted_, due, {}, &ScriptedWrite::due);
    scripted_.insert(later, ScriptedWrite{due, offset, value});
  }
  activate();
}

std::vector<std::uint32_t> DeviceThread::observed_marks() const {
  std::lock_guard lock(mutex_);
  return observed_marks_;
}

void DeviceThread::run(std::stop_token stop) {
  ::prctl(PR_SET_TIMERSLACK, kLowestTimerSlack, 0, 0, 0);
  {
    std::unique_lock lock(mutex_);
    if (!wake_.wait(lock, stop, [this] { return active_; })) return;
  }
  Clock::time_point last_active = Clock::now();
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    if (step(now)) last_active = now;
    if (!program_.expects_host(now)) {
      std::this_thread::sleep_for(now - last_active < kIdleAfter ? kPollInterval
                                                                 : kIdlePollInterval);
    } else if (spin_) {
      pause_processor();
    } else {
      std::this_thread::sleep_for(kFastPollInterval);
    }
  }
}

bool DeviceThread::step(Clock::time_point now) {
  bool active = apply_scripted_writes(now);
  if (const auto tiles = autoloader_.poll(now)) {
    program_.unload();
    bootloader_.install(*tiles);
    active = true;
  }
  active = active || autoloader_.running();
  const bool acknowledged = program_.claim_acknowledgement();
  const auto mark = marks_.changed();
  active = active || mark.has_value();
  if (mark && *mark != 0) {
    {
      std::lock_guard lock(mutex_);
      observed_marks_.push_back(*mark);
    }
    if (bootloader_.awaits_marks()) {
      bootloader_.on_mark(*mark);
      // The final mark started the application: its program is read from tile 0.
      if (bootloader_.application_running()) {
        program_.load(bootloader_.tile_memory(kTileProgramTile));
      }
    } else if (bootloader_.application_running()) {
      program_.on_mark(*mark, now);
    }
  }
  program_.step(now, acknowledged);
  return active;
}

bool DeviceThread::apply_scripted_writes(Clock::time_point now) {
  std::vector<ScriptedWrite> due;
  bool remaining = false;
  {
    std::lock_guard lock(mutex_);
    std::vector<ScriptedWrite> later;
    for (const ScriptedWrite& write : scripted_) (write.due <= now ? due : later).push_back(write);
    scripted_ = std::move(later);
    remaining = !scripted_.empty();
  }
  for (const ScriptedWrite& write : due) window_.store(write.offset, write.value);
  return remaining || !due.empty();
}

}  // namespace kiv::emulator
