/*
 * Tracks the node's descriptors, open files and attached buffers in linked maps: a descriptor
 * leads to its open file, an open file to its descriptor count, and a buffer index to the
 * attachment and the open file owning it. open() starts an open file, request() chooses between an
 * injected outcome and answer(), and closed() calls release() when the count reaches zero. Public
 * methods apart from construction and destruction take mutex_, while the private ones that touch
 * this state expect it to be held already.
 */
#include "kernel_driver.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "driver_requests.hpp"
#include "host_memory.hpp"
#include "interception.hpp"

namespace kiv::emulator {

namespace {

// A null or unreadable address gives false instead of a crash, which the request handlers turn
// into EFAULT. Record is filled byte by byte, so it must be trivially copyable.
template <typename Record>
bool read_record(std::uint64_t address, Record& record) {
  return address != 0 &&
         read_host_memory(address,
                          std::span(reinterpret_cast<std::uint8_t*>(&record), sizeof(Record)));
}

template <typename Record>
bool write_record(std::uint64_t address, const Record& record) {
  return address != 0 &&
         write_host_memory(
             address, std::span(reinterpret_cast<const std::uint8_t*>(&record), sizeof(Record)));
}

// A buffer must be readable at its first and last byte; the device reads it later.
bool buffer_reachable(std::uint64_t address, std::uint32_t size) {
  // For address 0x1000 and size 0x2000 the probes hit 0x1000 and 0x2FFF. A size of 0 would put the
  // second one before the buffer, so attach_buffer() refuses it first.
  std::uint8_t probe = 0;
  return address != 0 && read_host_memory(address, std::span(&probe, 1)) &&
         read_host_memory(address + size - 1, std::span(&probe, 1));
}

}  // namespace

KernelDriver::~KernelDriver() {
  for (const auto& [file, fd] : lock_files_) real_close(fd);
  if (lock_stand_in_ >= 0) real_close(lock_stand_in_);
}

int KernelDriver::open_lock_file() {
  struct stat status {};
  if (::stat(node_path_.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    // The path may also be registered as a node, in which case a plain open() would come back to
    // the interception table. If this open fails, the memfd below is used instead.
    const int fd = real_open(node_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return above_standard_streams(fd);
  }
  // A new open file of a memfd of the driver's own: its lock conflicts with the others' in this
  // process. Not the window's, so that the program's window descriptors stay its own.
  if (lock_stand_in_ < 0) {
    lock_stand_in_ = above_standard_streams(memfd_create("kiv-node-lock", MFD_CLOEXEC));
    if (lock_stand_in_ < 0) return -1;
  }
  const std::string stand_in = fmt::format("/proc/self/fd/{}", lock_stand_in_);
  // Opening through /proc creates a separate open file of the same memfd. A dup() would share one
  // lock among them, and two opens of the node would never conflict.
  return above_standard_streams(real_open(stand_in.c_str(), O_RDONLY | O_CLOEXEC));
}

int KernelDriver::lock(int fd, int operation) {
  std::lock_guard lock(mutex_);
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) {
    errno = EBADF;
    return -1;
  }
  // The file is opened at the first flock() of an open file and reused afterwards, so a lock taken
  // through one descriptor can be released through its duplicate.
  auto [file, added] = lock_files_.try_emplace(it->second, -1);
  if (added) file->second = open_lock_file();
  if (file->second < 0) {
    // The failed entry is removed so that the next call tries again; errno is saved because the
    // cleanup may change it.
    const int error = errno;
    lock_files_.erase(file);
    errno = error;
    return -1;
  }
  return real_flock(file->second, operation);
}

int KernelDriver::open(int flags) {
  std::lock_guard lock(mutex_);
  if (const auto error = faults_.next_open()) {
    errno = *error;
    return -1;
  }
  const int fd = window_.new_descriptor(flags);
  if (fd < 0) return fd;
  // Numbered from 1 by successful opens and never reused, so a stale number cannot name a newer
  // open file.
  const OpenFile file = ++opens_;
  descriptors_[fd] = file;
  descriptor_counts_[file] = 1;
  return fd;
}

int KernelDriver::map() {
  std::lock_guard lock(mutex_);
  return faults_.next_mmap().value_or(0);
}

// When duplicate replaces a tracked descriptor, closed() must come first. Overwriting the entry
// would leave the old open file's count one too high, and it would never be released.
void KernelDriver::duplicated(int fd, int duplicate) {
  std::lock_guard lock(mutex_);
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return;
  descriptors_[duplicate] = it->second;
  ++descriptor_counts_[it->second];
}

void KernelDriver::closed(int fd) {
  std::lock_guard lock(mutex_);
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return;
  const OpenFile file = it->second;
  descriptors_.erase(it);
  // With descriptor 7 opened and 8 duplicated from it the count is 2: closing 7 leaves 1 and
  // returns here, closing 8 reaches 0 and releases the open file.
  if (--descriptor_counts_[file] != 0) return;
  descriptor_counts_.erase(file);
  release(file);
}

// What a kernel driver does when the last reference to an open file goes: buffers still
// attached through it are detached, so the device no longer reaches the process's memory.
void KernelDriver::release(OpenFile file) {
  if (auto lock_file = lock_files_.find(file); lock_file != lock_files_.end()) {
    real_close(lock_file->second);
    lock_files_.erase(lock_file);
  }
  for (auto it = attached_.begin(); it != attached_.end();) {
    if (it->second.owner != file) {
      ++it;
      continue;
    }
    // Copied before end_attachment() destroys the entry. That call also returns the following
    // element, so the loop never advances an erased iterator.
    released_.push_back(it->second.attachment);
    it = end_attachment(it, true);
  }
}

std::map<std::uint32_t, KernelDriver::Held>::iterator KernelDriver::end_attachment(
    std::map<std::uint32_t, Held>::iterator held, bool at_close) {
  const std::uint32_t index = held->first;
  // The entry is gone before the observer hears of it. The observer runs with mutex_ held, so
  // calling this driver's public methods from it would deadlock.
  const auto next = attached_.erase(held);
  if (detach_observer_) detach_observer_(index, at_close);
  return next;
}

int KernelDriver::request(int fd, unsigned long code, std::uint64_t argument) {
  std::lock_guard lock(mutex_);
  int result = 0;
  int error_number = 0;
  // Injected outcomes precede the descriptor check and answer(), so they leave the attachments
  // untouched. A failure due now wins over a fixed result for the same code.
  if (const auto failure = faults_.next_request(code)) {
    result = -1;
    error_number = *failure;
  } else if (const auto injected = faults_.result_of(code)) {
    result = *injected;
    // A failure needs an error number for the caller to report.
    if (result == -1) error_number = EIO;
  } else if (auto file = descriptors_.find(fd); file == descriptors_.end()) {
    result = -1;
    error_number = EBADF;
  } else {
    error_number = answer(file->second, code, argument);
    if (error_number != 0) result = -1;
  }
  // Injected outcomes and EBADF are recorded too. errno is set afterwards because growing the
  // vector may disturb it.
  requests_.push_back(Request{code, argument, result, error_number});
  if (result == -1) errno = error_number;
  return result;
}

int KernelDriver::answer(OpenFile file, unsigned long code, std::uint64_t argument) {
  switch (code) {
    case kAttachBuffer:
      return attach_buffer(file, argument);
    case kDetachBuffer:
      return detach_buffer(argument);
    case kDetachAllBuffers:
      if (argument != 0) return EINVAL;
      // Ends the attachments of all open files, not just the caller's, and adds nothing to
      // detach_history_.
      for (auto it = attached_.begin(); it != attached_.end();) it = end_attachment(it, false);
      return 0;
    case kMailbox:
      return mailbox(argument);
    case kSetSecondaryId:
      return set_secondary_id(argument);
    case kAttachDevice:
    case kSetDeviceId:
    case kStopMonitoring:
    case kStartMonitoring:
    case kAccumulateErrors:
    case kNotifyReset:
      return argument == 0 ? 0 : EINVAL;
    default:
      return ENOTTY;
  }
}

// State changes only after the last check: an unreadable record gives EFAULT, size 0 EINVAL, an
// index in use EBUSY and an unreachable buffer EFAULT.
int KernelDriver::attach_buffer(OpenFile file, std::uint64_t argument) {
  AttachBufferRecord record{};
  if (!read_record(argument, record)) return EFAULT;
  if (record.size == 0) return EINVAL;
  if (attached_.contains(record.index)) return EBUSY;
  if (!buffer_reachable(record.address, record.size)) return EFAULT;
  const Attachment attachment{record.index, record.address, record.size};
  attached_.emplace(record.index, Held{attachment, file});
  attach_history_.push_back(attachment);
  if (attach_observer_) attach_observer_(attachment);
  return 0;
}

int KernelDriver::detach_buffer(std::uint64_t argument) {
  // The cast keeps the low 32 bits, so 0x100000002 becomes 2 and could match a live attachment;
  // the UINT32_MAX test below refuses it. The history is written before that test and so includes
  // refused detachments.
  const auto index = static_cast<std::uint32_t>(argument);
  detach_history_.push_back(index);
  const auto held = attached_.find(index);
  if (argument > UINT32_MAX || held == attached_.end()) return EINVAL;
  end_attachment(held, false);
  return 0;
}

int KernelDriver::mailbox(std::uint64_t argument) {
  MailboxRecord record{};
  MailboxWords sent{};
  // The order matters: record.sent, the address of the second read, is known only once the first
  // has succeeded.
  if (!read_record(argument, record) || !read_record(record.sent, sent)) return EFAULT;
  MailboxWords received{};
  // The ICU echoes the message's identity, the upper half of the header.
  received.words[0] = sent.words[0] & 0xFFFF0000u;
  // A header of 0x12345678 is echoed as 0x12340000. A configured answer replaces the whole word,
  // but only for the reset header.
  if (sent.words[0] == kIcuResetHeader && icu_answer_) received.words[0] = *icu_answer_;
  if (!write_record(record.received, received)) return EFAULT;
  return 0;
}

int KernelDriver::set_secondary_id(std::uint64_t argument) {
  std::uint32_t id = 0;
  if (!read_record(argument, id)) return EFAULT;
  return 0;
}

void KernelDriver::fail_request(unsigned long code, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.fail_request(code, fault);
}

void KernelDriver::return_from_request(unsigned long code, int result) {
  std::lock_guard lock(mutex_);
  faults_.return_from_request(code, result);
}

void KernelDriver::fail_open(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.fail_open(fault);
}

void KernelDriver::fail_mmap(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.fail_mmap(fault);
}

// Stays in force for later reset messages instead of being used up by one.
void KernelDriver::answer_icu_with(std::uint32_t word0) {
  std::lock_guard lock(mutex_);
  icu_answer_ = word0;
}

// Counts duplicates as well, whereas opens() counts successful opens, including those since
// closed.
std::size_t KernelDriver::open_descriptors() const {
  std::lock_guard lock(mutex_);
  return descriptors_.size();
}

std::size_t KernelDriver::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

// Replaces the previous observer; an empty function turns the notifications off.
void KernelDriver::observe_attachments(std::function<void(const Attachment&)> observer) {
  std::lock_guard lock(mutex_);
  attach_observer_ = std::move(observer);
}

void KernelDriver::observe_detachments(std::function<void(std::uint32_t, bool)> observer) {
  std::lock_guard lock(mutex_);
  detach_observer_ = std::move(observer);
}

// The copy is made under the lock, so the caller can walk it while other threads issue requests.
std::vector<Request> KernelDriver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Ordered by index, as the map is; attach_history() keeps the order of attachment.
std::vector<Attachment> KernelDriver::attachments() const {
  std::lock_guard lock(mutex_);
  std::vector<Attachment> result;
  for (const auto& [index, held] : attached_) result.push_back(held.attachment);
  return result;
}

std::optional<Attachment> KernelDriver::attachment(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  if (auto it = attached_.find(index); it != attached_.end()) return it->second.attachment;
  return std::nullopt;
}

std::vector<Attachment> KernelDriver::attach_history() const {
  std::lock_guard lock(mutex_);
  return attach_history_;
}

std::vector<std::uint32_t> KernelDriver::detach_history() const {
  std::lock_guard lock(mutex_);
  return detach_history_;
}

// Holds only buffers still attached when their open file closed, not those detached by request.
std::vector<Attachment> KernelDriver::released_buffers() const {
  std::lock_guard lock(mutex_);
  return released_;
}

}  // namespace kiv::emulator
