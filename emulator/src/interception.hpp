// The process-wide interception table: device node paths the emulator answers for, and the
// descriptors it handed out for them. open()/openat() (with their 64-bit and fortified
// variants), ioctl(), mmap(), flock(), dup()/dup2()/dup3()/fcntl(F_DUPFD...) and close() are
// defined with C linkage in interception.cpp; calls for anything not in the table go on to the C
// library.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::emulator {

// A device node answered by the emulator. Every call is made with the table locked, so a
// node must not call back into the intercepted functions (use the real_ ones below).
class Node {
 public:
  virtual ~Node() = default;
  // A new descriptor for an open of the node with `flags`, or -1 with errno set.
  virtual int open_node(int flags) = 0;
  // A kernel-driver request on the node's descriptor `fd`: its result, errno set if -1.
  virtual int request(int fd, unsigned long code, std::uint64_t argument) = 0;
  // 0 when the node's window may be mapped through one of its descriptors, else the error
  // number the mapping fails with.
  virtual int map_window() = 0;
  // flock(2) on the node's descriptor `fd`: its result, errno set if -1.
  virtual int lock(int fd, int operation) = 0;
  // `duplicate` now refers to what the node's descriptor `fd` refers to.
  virtual void descriptor_duplicated(int fd, int duplicate) = 0;
  // One of the node's descriptors is about to be closed.
  virtual void descriptor_closed(int fd) = 0;
};

// From now on open() of `path` is answered by `node`.
void register_node(const std::string& path, Node& node);
// Forgets `node`'s path and descriptors; waits for calls into it to finish.
void unregister_node(Node& node);

// The C library's open(), flock(), close() and fcntl(fd, F_DUPFD or F_DUPFD_CLOEXEC, 0),
// bypassing the table.
int real_open(const char* path, int flags);
int real_flock(int fd, int operation);
int real_close(int fd);
int real_duplicate(int fd, int command);
// `fd` itself, or, when it is standard input, output or error (the program had closed that
// one), a close-on-exec duplicate numbered 3 or above, `fd` being closed: the emulator's own
// descriptors never take the place of a stream the program writes to. -1 stays -1.
int above_standard_streams(int fd);

}  // namespace kiv::emulator
