// The emulated kernel driver: the node's file operations. It hands out descriptors of the
// register window, answers the request table, checks arguments the way a careful driver
// does, records every request and buffer attachment, and injects the faults it is asked for.
// Like a kernel driver it keeps one open file per open() of the node, shared by the
// descriptors duplicated from it; when the last of them is closed, it releases the buffers
// still attached through that open file and its lock.
//
// flock(2) on a descriptor locks the node for its open file. So that the lock is seen by other
// processes, whose emulated devices are their own, it is taken on a file of its own that stands
// for the node: the node's path itself when that is a regular file (`kiv emulate --devices`
// makes one per node), else a memfd of the driver's, which only this process sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fault_plan.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "register_window.hpp"

namespace kiv::emulator {

class KernelDriver {
 public:
  KernelDriver(const RegisterWindow& window, std::string node_path)
      : window_(window), node_path_(std::move(node_path)) {}
  // Closes the files its locks are held on, which lets the locks go.
  ~KernelDriver();
  KernelDriver(const KernelDriver&) = delete;
  KernelDriver& operator=(const KernelDriver&) = delete;

  // File operations, each returning what the system call returns (-1 with errno set).
  int open(int flags);
  int request(int fd, unsigned long code, std::uint64_t argument);
  // 0 when the window may be mapped, else the error number the mapping fails with.
  int map();
  void duplicated(int fd, int duplicate);
  void closed(int fd);
  int lock(int fd, int operation);

  void fail_request(unsigned long code, Fault fault);
  void return_from_request(unsigned long code, int result);
  void fail_open(Fault fault);
  void fail_mmap(Fault fault);
  void answer_icu_with(std::uint32_t word0);
  // Calls `observer` after every successful attachment, on the requesting thread.
  void observe_attachments(std::function<void(const Attachment&)> observer);
  // Calls `observer` with the index of every attachment that ends (detached one by one or all
  // at once, or, with `at_close`, released when its open file closes), on the thread that ended
  // it.
  void observe_detachments(std::function<void(std::uint32_t index, bool at_close)> observer);

  std::size_t open_descriptors() const;
  std::size_t opens() const;
  std::vector<Request> requests() const;
  std::vector<Attachment> attachments() const;
  std::optional<Attachment> attachment(std::uint32_t index) const;
  std::vector<Attachment> attach_history() const;
  std::vector<std::uint32_t> detach_history() const;
  std::vector<Attachment> released_buffers() const;

 private:
  using OpenFile = std::size_t;

  struct Held {
    Attachment attachment;
    OpenFile owner;
  };

  // The errno of a request that cannot be answered, or 0 after answering it.
  int answer(OpenFile file, unsigned long code, std::uint64_t argument);
  int attach_buffer(OpenFile file, std::uint64_t argument);
  int detach_buffer(std::uint64_t argument);
  int mailbox(std::uint64_t argument);
  int set_secondary_id(std::uint64_t argument);
  void release(OpenFile file);
  // Ends the attachment at `held` and tells the observer; the next one.
  std::map<std::uint32_t, Held>::iterator end_attachment(
      std::map<std::uint32_t, Held>::iterator held, bool at_close);

  // A new open file of what stands for the node, for an open file's lock; -1 with errno set.
  int open_lock_file();

  const RegisterWindow& window_;
  const std::string node_path_;
  mutable std::mutex mutex_;
  FaultPlan faults_;
  std::optional<std::uint32_t> icu_answer_;
  std::map<int, OpenFile> descriptors_;
  std::map<OpenFile, std::size_t> descriptor_counts_;
  std::map<OpenFile, int> lock_files_;  // the file each open file's lock is taken on
  int lock_stand_in_ = -1;              // the memfd reopened for them when the node has no file
  OpenFile opens_ = 0;
  std::vector<Request> requests_;
  std::map<std::uint32_t, Held> attached_;
  std::vector<Attachment> attach_history_;
  std::vector<std::uint32_t> detach_history_;
  std::vector<Attachment> released_;
  std::function<void(const Attachment&)> attach_observer_;
  std::function<void(std::uint32_t, bool)> detach_observer_;
};

}  // namespace kiv::emulator
