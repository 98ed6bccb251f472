#include "kiv/emulator/emulated_device.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "device_registers.hpp"
#include "host_memory.hpp"
#include "interception.hpp"
#include "kernel_driver.hpp"
#include "transport_reader.hpp"

namespace kiv::emulator {

namespace {

using Clock = std::chrono::steady_clock;

// How often the device thread looks at the window: as often as the host polls its marks.
// Polling faster costs the host noticeably on small virtual machines.
constexpr auto kPollInterval = std::chrono::microseconds(100);

constexpr std::uint32_t kFirstStart = 0x0010013F;
constexpr std::uint32_t kFirstZoneBase = 0x02000000;
constexpr std::uint32_t kSecondZoneBase = 0x0209C000;
constexpr std::uint32_t kStartLowBits = 0x13F;

[[noreturn]] void give_up(const char* what) {
  std::perror(what);
  std::abort();
}

struct ScriptedWrite {
  Clock::time_point due;
  std::uint32_t offset;
  std::uint32_t value;
};

// The secondary bootloader's progress through one load.
enum class Phase { not_installed, streaming, awaiting_final_mark, running };

// One autoloader start in progress, as seen by the device thread.
struct AutoloaderRun {
  std::uint32_t start_value;
  std::optional<Clock::time_point> finish;
  std::optional<std::size_t> tile_count;  // set for the second start
};

}  // namespace

class EmulatedDevice::State final : public Node {
 public:
  State(std::string path, Options options);
  ~State() override;

  int open_node(int flags) override;
  int request(unsigned long code, std::uint64_t argument) override;
  void descriptor_closed(int fd) override;

  std::uint32_t load(std::uint32_t offset) const {
    return std::atomic_ref<std::uint32_t>(window_[offset / 4]).load();
  }
  void store(std::uint32_t offset, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(window_[offset / 4]).store(value);
  }
  void script(ScriptedWrite write);
  std::size_t count_mapped_windows() const;

  const std::string path_;
  const Options options_;
  KernelDriver driver_;

  mutable std::mutex mutex_;  // guards everything below it
  std::set<int> descriptors_;
  std::size_t opens_ = 0;
  std::vector<ScriptedWrite> scripted_;
  std::vector<std::uint32_t> marks_;
  std::vector<std::string> violations_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> tile_memory_;
  std::size_t batches_ = 0;
  std::size_t autoloader_tiles_ = 0;
  Phase phase_ = Phase::not_installed;

 private:
  void activate();
  void run(std::stop_token stop);
  void step(Clock::time_point now);
  void apply_scripted_writes(Clock::time_point now);
  void poll_autoloader(Clock::time_point now);
  void begin_autoloader_start(std::uint32_t value, Clock::time_point now);
  void poll_mark();
  void on_bootloader_mark(std::uint32_t mark);
  void on_batch_or_sentinel();
  bool read_transport(const Attachment& transport, std::size_t bytes, const std::string& when);
  void read_and_check_batch(const Attachment& transport, std::size_t batch,
                            const std::string& when);
  std::optional<std::size_t> find_in_transport(const Attachment& transport, std::size_t begin,
                                               std::size_t end, std::uint8_t fill,
                                               const std::string& when);
  void acknowledge();
  void violation(std::string text);

  std::string memfd_name_;
  int memfd_ = -1;
  std::uint32_t* window_ = nullptr;
  std::condition_variable_any wake_;
  bool active_ = false;

  // Device-thread state.
  std::optional<AutoloaderRun> autoloader_;
  std::optional<std::uint32_t> uploaded_kib_;
  std::uint32_t last_mark_ = 0;
  std::vector<std::uint8_t> transport_;  // directory and frames of the batch being read
  std::vector<std::uint8_t> piece_;      // a piece of the transport being checked
  std::size_t high_water_ = 0;  // furthest transport byte a batch of this load reached

  std::jthread thread_;
};

EmulatedDevice::State::State(std::string path, Options options)
    : path_(std::move(path)), options_(options) {
  memfd_name_ = fmt::format("kiv-window-{}", static_cast<const void*>(this));
  memfd_ = memfd_create(memfd_name_.c_str(), MFD_CLOEXEC);
  if (memfd_ < 0) give_up("kiv emulator: memfd_create");
  if (ftruncate(memfd_, kWindowSize) != 0) give_up("kiv emulator: ftruncate");
  void* mapping = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
  if (mapping == MAP_FAILED) give_up("kiv emulator: mmap");
  window_ = static_cast<std::uint32_t*>(mapping);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  register_node(path_, *this);
}

EmulatedDevice::State::~State() {
  unregister_node(*this);
  thread_.request_stop();
  thread_.join();
  munmap(window_, kWindowSize);
  real_close(memfd_);
}

int EmulatedDevice::State::open_node(int flags) {
  const int fd = fcntl(memfd_, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
  if (fd < 0) return fd;
  {
    std::lock_guard lock(mutex_);
    descriptors_.insert(fd);
    ++opens_;
  }
  activate();
  return fd;
}

int EmulatedDevice::State::request(unsigned long code, std::uint64_t argument) {
  return driver_.request(code, argument);
}

void EmulatedDevice::State::descriptor_closed(int fd) {
  std::lock_guard lock(mutex_);
  descriptors_.erase(fd);
}

void EmulatedDevice::State::script(ScriptedWrite write) {
  {
    std::lock_guard lock(mutex_);
    scripted_.push_back(write);
  }
  activate();
}

// The thread sleeps until the node is first used, so an idle device costs nothing.
void EmulatedDevice::State::activate() {
  {
    std::lock_guard lock(mutex_);
    if (active_) return;
    active_ = true;
  }
  wake_.notify_all();
}

void EmulatedDevice::State::run(std::stop_token stop) {
  {
    std::unique_lock lock(mutex_);
    if (!wake_.wait(lock, stop, [this] { return active_; })) return;
  }
  while (!stop.stop_requested()) {
    step(Clock::now());
    std::this_thread::sleep_for(kPollInterval);
  }
}

void EmulatedDevice::State::step(Clock::time_point now) {
  apply_scripted_writes(now);
  poll_autoloader(now);
  poll_mark();
}

void EmulatedDevice::State::apply_scripted_writes(Clock::time_point now) {
  std::vector<ScriptedWrite> due;
  {
    std::lock_guard lock(mutex_);
    std::vector<ScriptedWrite> later;
    for (const ScriptedWrite& write : scripted_) (write.due <= now ? due : later).push_back(write);
    scripted_ = std::move(later);
  }
  for (const ScriptedWrite& write : due) store(write.offset, write.value);
}

void EmulatedDevice::State::poll_autoloader(Clock::time_point now) {
  std::uint32_t value = load(kAutoloaderControl);
  if (autoloader_) {
    if (value != autoloader_->start_value) {
      autoloader_.reset();  // the host rewrote the control register
    } else if (autoloader_->finish && now >= *autoloader_->finish) {
      std::atomic_ref<std::uint32_t>(window_[kAutoloaderControl / 4])
          .compare_exchange_strong(value, value & ~kAutoloaderBusy);
      if (autoloader_->tile_count) {
        std::lock_guard lock(mutex_);
        autoloader_tiles_ = *autoloader_->tile_count;
        phase_ = Phase::streaming;
        batches_ = 0;
        tile_memory_.clear();
      }
      autoloader_.reset();
      return;
    } else {
      return;
    }
  }
  if ((value & kAutoloaderBusy) != 0) begin_autoloader_start(value, now);
}

// Checks a start against the two the bootloader installation makes: the upload start, then
// the start that copies the bootloader to the tiles and names their count.
void EmulatedDevice::State::begin_autoloader_start(std::uint32_t value, Clock::time_point now) {
  const std::uint32_t zone = load(kAutoloaderZone);
  AutoloaderRun run{value, std::nullopt, std::nullopt};
  if (options_.autoloader_delay) run.finish = now + *options_.autoloader_delay;
  if (value == kFirstStart) {
    const std::uint32_t kib = (zone - kFirstZoneBase) >> 10;
    if (kib >= 1 && kib <= 4 && zone == (kFirstZoneBase | kib << 10)) {
      uploaded_kib_ = kib;
    } else {
      uploaded_kib_.reset();
      violation(fmt::format("autoloader upload start with zone register 0x{:x}", zone));
    }
  } else {
    if (!uploaded_kib_) {
      violation(fmt::format("autoloader start 0x{:x} without a preceding upload start", value));
    } else if (zone != (kSecondZoneBase | *uploaded_kib_)) {
      violation(fmt::format("autoloader tile start with zone register 0x{:x}, expected 0x{:x}",
                            zone, kSecondZoneBase | *uploaded_kib_));
    }
    if ((value & 0x1FF) != kStartLowBits || (value >> 9) > 0x7FF) {
      violation(fmt::format("autoloader tile start value 0x{:x}", value));
    }
    uploaded_kib_.reset();
    run.tile_count = std::size_t{(value >> 9) & 0x7FF} + 1;
  }
  autoloader_ = run;
}

void EmulatedDevice::State::poll_mark() {
  const std::uint32_t mark = load(kMarkRegister) & 0xFFFF;
  if (mark == last_mark_) return;
  last_mark_ = mark;
  if (mark == 0) return;
  Phase phase;
  {
    std::lock_guard lock(mutex_);
    marks_.push_back(mark);
    phase = phase_;
  }
  if (phase == Phase::streaming || phase == Phase::awaiting_final_mark) on_bootloader_mark(mark);
}

void EmulatedDevice::State::on_bootloader_mark(std::uint32_t mark) {
  Phase phase;
  std::size_t batch;
  {
    std::lock_guard lock(mutex_);
    phase = phase_;
    batch = batches_;
  }
  const std::string when = phase == Phase::awaiting_final_mark
                               ? std::string("final mark")
                               : fmt::format("mark 1 after {} batches", batch);
  for (std::string& text :
       check_streaming_registers([this](std::uint32_t offset) { return load(offset); }, when)) {
    violation(std::move(text));
  }
  if (phase == Phase::awaiting_final_mark) {
    if (options_.stall_at_final_mark) return;
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::running;
    }
    acknowledge();
    return;
  }
  if (mark != 1) {
    violation(fmt::format("mark {} while the secondary bootloader awaits a batch", mark));
    return;
  }
  on_batch_or_sentinel();
}

void EmulatedDevice::State::on_batch_or_sentinel() {
  const std::optional<Attachment> transport = driver_.attachment(0);
  std::size_t batch;
  std::size_t expected_batches;
  {
    std::lock_guard lock(mutex_);
    batch = batches_;
    expected_batches = autoloader_tiles_ / kTilesPerBatch;
  }
  if (!transport) {
    violation(fmt::format("batch {}: mark 1 with no transport attached as buffer 0", batch));
    return;
  }
  const std::string when = fmt::format("batch {}", batch);
  if (!read_transport(*transport, 8, when)) return;
  if (announces_sentinel(transport_)) {
    if (!options_.acknowledge_without_reading &&
        find_in_transport(*transport, 0, transport->size, 0xFF, "execute sentinel")) {
      violation("execute sentinel: transport is not all 0xFF");
    }
    if (batch != expected_batches) {
      violation(fmt::format("execute sentinel after {} of {} batches", batch, expected_batches));
    }
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::awaiting_final_mark;
    }
    if (!options_.stall_at_sentinel) acknowledge();
    return;
  }
  if (batch >= expected_batches) {
    violation(fmt::format("batch {} beyond the {} tiles the autoloader started", batch,
                          autoloader_tiles_));
  }
  if (!options_.acknowledge_without_reading) read_and_check_batch(*transport, batch, when);
  {
    std::lock_guard lock(mutex_);
    ++batches_;
  }
  if (options_.stall_after_batch == batch) return;
  acknowledge();
}

bool EmulatedDevice::State::read_transport(const Attachment& transport, std::size_t bytes,
                                           const std::string& when) {
  transport_.resize(std::min<std::size_t>(bytes, transport.size));
  if (read_host_memory(transport.address, transport_)) return true;
  violation(fmt::format("{}: transport at 0x{:x} cannot be read", when, transport.address));
  return false;
}

// Reads a batch's directory and frames, and checks that the bytes after them are zero: in
// the whole transport for the first batch (all zero when the buffer was made), afterwards as
// far as any earlier batch reached (what the host must have zeroed again). Reading all 42 MB
// for every batch would cost more than the host's whole load.
void EmulatedDevice::State::read_and_check_batch(const Attachment& transport, std::size_t batch,
                                                 const std::string& when) {
  if (!read_transport(transport, kFrameAreaStart, when)) return;
  const std::size_t extent = directory_extent(transport_, transport.size);
  const std::size_t checked = batch == 0 ? transport.size : std::max(extent, high_water_);
  high_water_ = batch == 0 ? extent : std::max(high_water_, extent);
  if (!read_transport(transport, extent, when)) return;
  Batch read = read_batch(transport_, batch);
  if (read.tiles.size() == kTilesPerBatch) {
    if (auto offset = find_in_transport(transport, extent, checked, 0, when)) {
      read.violations.push_back(
          fmt::format("batch {}: byte 0x{:x} after the last frame is not 0", batch, *offset));
    }
  }
  std::lock_guard lock(mutex_);
  for (std::string& text : read.violations) violations_.push_back(std::move(text));
  for (LoadedTile& tile : read.tiles) {
    if (!tile_memory_.emplace(tile.physical_tile, std::move(tile.memory)).second) {
      violations_.push_back(
          fmt::format("batch {}: tile {} loaded a second time", batch, tile.physical_tile));
    }
  }
}

// Offset of the first transport byte in [begin, end) that is not `fill`, read piece by piece
// into a small buffer that stays in cache.
std::optional<std::size_t> EmulatedDevice::State::find_in_transport(const Attachment& transport,
                                                                    std::size_t begin,
                                                                    std::size_t end,
                                                                    std::uint8_t fill,
                                                                    const std::string& when) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  piece_.resize(kPiece);
  for (std::size_t offset = begin; offset < end; offset += kPiece) {
    const std::span<std::uint8_t> piece(piece_.data(), std::min(kPiece, end - offset));
    if (!read_host_memory(transport.address + offset, piece)) {
      violation(fmt::format("{}: transport at 0x{:x} cannot be read", when, transport.address));
      return std::nullopt;
    }
    if (auto found = first_not(piece, fill)) return offset + *found;
  }
  return std::nullopt;
}

void EmulatedDevice::State::acknowledge() {
  store(kMarkRegister, 0);
  last_mark_ = 0;
}

void EmulatedDevice::State::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

// Mappings of the node's memfd other than the device's own.
std::size_t EmulatedDevice::State::count_mapped_windows() const {
  std::ifstream maps("/proc/self/maps");
  const std::string suffix = fmt::format("/memfd:{} (deleted)", memfd_name_);
  const std::uintptr_t own = reinterpret_cast<std::uintptr_t>(window_);
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with(suffix)) continue;
    if (std::strtoull(line.c_str(), nullptr, 16) != own) ++count;
  }
  return count;
}

EmulatedDevice::EmulatedDevice(std::string path, Options options)
    : state_(std::make_unique<State>(std::move(path), options)) {}

EmulatedDevice::~EmulatedDevice() = default;

const std::string& EmulatedDevice::path() const { return state_->path_; }

void EmulatedDevice::fail_request(unsigned long code, int error_number) {
  state_->driver_.fail_request(code, error_number);
}

void EmulatedDevice::return_from_request(unsigned long code, int result) {
  state_->driver_.return_from_request(code, result);
}

void EmulatedDevice::answer_icu_with(std::uint32_t word0) { state_->driver_.answer_icu_with(word0); }

namespace {

// Register offsets given by tests must name a register of the window.
void check_register(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > kWindowSize - 4) {
    std::fprintf(stderr, "kiv emulator: register offset 0x%x is outside the window\n", offset);
    std::abort();
  }
}

}  // namespace

std::uint32_t EmulatedDevice::read_register(std::uint32_t offset) const {
  check_register(offset);
  return state_->load(offset);
}

void EmulatedDevice::write_register(std::uint32_t offset, std::uint32_t value) {
  check_register(offset);
  state_->store(offset, value);
}

void EmulatedDevice::write_register_after(std::uint32_t offset, std::uint32_t value,
                                          std::chrono::microseconds delay) {
  check_register(offset);
  state_->script(ScriptedWrite{Clock::now() + delay, offset, value});
}

std::vector<Request> EmulatedDevice::requests() const { return state_->driver_.requests(); }

std::vector<Attachment> EmulatedDevice::attachments() const {
  return state_->driver_.attachments();
}

std::vector<Attachment> EmulatedDevice::attach_history() const {
  return state_->driver_.attach_history();
}

std::vector<std::uint32_t> EmulatedDevice::detach_history() const {
  return state_->driver_.detach_history();
}

std::vector<std::uint32_t> EmulatedDevice::observed_marks() const {
  std::lock_guard lock(state_->mutex_);
  return state_->marks_;
}

std::size_t EmulatedDevice::batches_received() const {
  std::lock_guard lock(state_->mutex_);
  return state_->batches_;
}

bool EmulatedDevice::application_running() const {
  std::lock_guard lock(state_->mutex_);
  return state_->phase_ == Phase::running;
}

std::vector<std::uint8_t> EmulatedDevice::tile_memory(std::uint32_t physical_tile) const {
  std::lock_guard lock(state_->mutex_);
  auto it = state_->tile_memory_.find(physical_tile);
  return it == state_->tile_memory_.end() ? std::vector<std::uint8_t>() : it->second;
}

std::size_t EmulatedDevice::autoloader_tile_count() const {
  std::lock_guard lock(state_->mutex_);
  return state_->autoloader_tiles_;
}

std::size_t EmulatedDevice::opens() const {
  std::lock_guard lock(state_->mutex_);
  return state_->opens_;
}

std::vector<std::string> EmulatedDevice::violations() const {
  std::lock_guard lock(state_->mutex_);
  return state_->violations_;
}

Audit EmulatedDevice::audit() const {
  Audit audit;
  {
    std::lock_guard lock(state_->mutex_);
    audit.open_descriptors = state_->descriptors_.size();
    audit.violations = state_->violations_;
  }
  audit.mapped_windows = state_->count_mapped_windows();
  audit.attached_buffers = state_->driver_.attachments();
  return audit;
}

std::string Audit::describe() const {
  if (clean()) return "clean";
  std::string text;
  if (open_descriptors != 0) text += fmt::format("open descriptors: {}\n", open_descriptors);
  if (mapped_windows != 0) text += fmt::format("mapped windows: {}\n", mapped_windows);
  for (const Attachment& buffer : attached_buffers) {
    text += fmt::format("attached buffer: index {}, address 0x{:x}, {} bytes\n", buffer.index,
                        buffer.address, buffer.size);
  }
  for (const std::string& violation : violations) text += fmt::format("violation: {}\n", violation);
  text.pop_back();
  return text;
}

}  // namespace kiv::emulator
