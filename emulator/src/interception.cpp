/*
 * Routes descriptor calls either to a registered node or to the next definition of the same C
 * function. Calls that may concern a node check the atomic node count, then lock the table and
 * look up the path for an open or the descriptor number for the rest. A successful open or
 * duplication adds the descriptor to the table and close() removes it, which is how later calls
 * find their node. The table's mutex is not recursive and is held while a node runs, so calling an
 * intercepted function from inside a node would deadlock.
 */
#include "interception.hpp"

// Defines the C library's own entry points; fortified inline wrappers must not get in the way.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv::emulator {

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using IoctlFunction = int (*)(int, unsigned long, ...);
using CloseFunction = int (*)(int);
using MmapFunction = void* (*)(void*, std::size_t, int, int, int, off_t);
using DupFunction = int (*)(int);
using Dup2Function = int (*)(int, int);
using Dup3Function = int (*)(int, int, int);
using FcntlFunction = int (*)(int, int, ...);
using FlockFunction = int (*)(int, int);

// RTLD_NEXT searches only the libraries after the one holding this code, so looking up "open" does
// not find the open() defined below and recurse into it.
template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The next definitions in symbol lookup order: the C library's, or a sanitizer's in front of it.
struct RealFunctions {
  OpenFunction open = next_definition<OpenFunction>("open");
  OpenAtFunction openat = next_definition<OpenAtFunction>("openat");
  IoctlFunction ioctl = next_definition<IoctlFunction>("ioctl");
  CloseFunction close = next_definition<CloseFunction>("close");
  MmapFunction mmap = next_definition<MmapFunction>("mmap");
  MmapFunction mmap64 = next_definition<MmapFunction>("mmap64");
  DupFunction dup = next_definition<DupFunction>("dup");
  Dup2Function dup2 = next_definition<Dup2Function>("dup2");
  Dup3Function dup3 = next_definition<Dup3Function>("dup3");
  FcntlFunction fcntl = next_definition<FcntlFunction>("fcntl");
  FcntlFunction fcntl64 = next_definition<FcntlFunction>("fcntl64");
  FlockFunction flock = next_definition<FlockFunction>("flock");
};

// The pointers are resolved on the first call rather than at load, since another library's
// constructor may call open() before this library's globals are initialised.
const RealFunctions& real() {
  static const RealFunctions functions;
  return functions;
}

struct Table {
  std::mutex mutex;
  // Counts registered nodes, so that calls in a process without nodes skip the lock.
  std::atomic<int> node_count{0};
  // In registration order. The pointers are not owned: a node must be unregistered before it is
  // destroyed.
  std::vector<std::pair<std::string, Node*>> nodes;
  // Descriptor number to the node it belongs to, duplicates included. An entry that outlived its
  // descriptor would send an unrelated file's calls to the node once the number is reused.
  std::unordered_map<int, Node*> descriptors;
};

// Never destroyed: descriptors may be closed by other libraries' static destructors.
Table& table() {
  static Table* const instance = new Table;
  return *instance;
}

// The acquire load pairs with the release increment in register_node(). A positive count only says
// that locking and looking up is worthwhile.
bool any_nodes() {
  return table().node_count.load(std::memory_order_acquire) > 0;
}

// Needs the table locked. The search starts at the newest registration, so when two nodes share a
// path the later one answers, and unregistering it brings the earlier one back. Paths are compared
// as text: "/dev/x" does not match "/dev//x".
Node* find_path(const char* path) {
  if (path == nullptr) return nullptr;
  const std::string_view wanted(path);
  auto& nodes = table().nodes;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (it->first == wanted) return it->second;
  }
  return nullptr;
}

// Opens `path` through the table; nullopt-like result false when the path is not a node.
bool open_node(const char* path, int flags, int& result) {
  if (!any_nodes()) return false;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Node* node = find_path(path);
  if (node == nullptr) return false;
  // A refusal by the node still counts as answered: result is -1 and the true return keeps the
  // caller from trying the C library. Only a valid descriptor enters the table.
  result = node->open_node(flags);
  if (result >= 0) t.descriptors[result] = node;
  return true;
}

// Reading a variadic argument that was not passed is undefined, so the mode is fetched only when
// the flags call for one. O_TMPFILE contains the O_DIRECTORY bit, hence the comparison with the
// whole mask: a plain O_DIRECTORY open carries no mode.
mode_t mode_argument(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return va_arg(arguments, mode_t);
  }
  return 0;
}

int do_open(const char* path, int flags, mode_t mode) {
  int result = -1;
  if (open_node(path, flags, result)) return result;
  return real().open(path, flags, mode);
}

// A node is matched on path alone; directory matters only when the call goes on to the C library.
int do_openat(int directory, const char* path, int flags, mode_t mode) {
  int result = -1;
  if (open_node(path, flags, result)) return result;
  return real().openat(directory, path, flags, mode);
}

void* do_mmap(MmapFunction real_mmap, void* address, std::size_t length, int protection, int flags,
              int fd, off_t offset) {
  // Anonymous mappings, the common case, never take the lock.
  if (fd >= 0 && any_nodes()) {
    // Carried out of the block so that the table is unlocked before errno is set and before the
    // real mmap runs.
    int error = 0;
    {
      Table& t = table();
      std::lock_guard lock(t.mutex);
      if (auto it = t.descriptors.find(fd); it != t.descriptors.end()) {
        error = it->second->map_window();
      }
    }
    if (error != 0) {
      errno = error;
      return MAP_FAILED;
    }
  }
  return real_mmap(address, length, protection, flags, fd, offset);
}

// Runs `duplicate` (a dup, dup2, dup3 or fcntl duplicating `fd`) and keeps the table in step:
// a node descriptor the call closed to reuse its number is closed for its node, and a copy
// of a node descriptor belongs to the node.
template <typename Duplicate>
int duplicate_descriptor(int fd, Duplicate duplicate) {
  if (!any_nodes()) return duplicate();
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // Runs under the lock so that no intercepted lookup meets the new number before the table knows
  // it. For dup2(7, 9) with both owned by nodes, result is 9: the node of 9 hears of its closing,
  // then the node of 7 receives 9 as a copy.
  const int result = duplicate();
  // dup2(7, 7) returns 7 and closes nothing; without this test the entry for 7 would be dropped as
  // if it had been replaced.
  if (result < 0 || result == fd) return result;
  if (auto replaced = t.descriptors.find(result); replaced != t.descriptors.end()) {
    replaced->second->descriptor_closed(result);
    t.descriptors.erase(replaced);
  }
  if (auto original = t.descriptors.find(fd); original != t.descriptors.end()) {
    original->second->descriptor_duplicated(fd, result);
    t.descriptors[result] = original->second;
  }
  return result;
}

// Only the duplicating commands create descriptors the table must learn of; others, such as
// F_GETFL, act directly on the real descriptor. The argument travels as a pointer so that it can
// carry an integer or an address.
int do_fcntl(FcntlFunction real_fcntl, int fd, int command, void* argument) {
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
    return duplicate_descriptor(fd, [&] { return real_fcntl(fd, command, argument); });
  }
  return real_fcntl(fd, command, argument);
}

}  // namespace

// The count rises after the entry is in place, so a thread that sees the new count and takes the
// lock finds the node.
void register_node(const std::string& path, Node& node) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.nodes.emplace_back(path, &node);
  t.node_count.fetch_add(1, std::memory_order_release);
}

// Descriptors still open become ordinary ones: closing them later reaches the C library alone, and
// the node gets no descriptor_closed() for them.
void unregister_node(Node& node) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::erase_if(t.nodes, [&](const auto& entry) { return entry.second == &node; });
  std::erase_if(t.descriptors, [&](const auto& entry) { return entry.second == &node; });
  t.node_count.fetch_sub(1, std::memory_order_release);
}

int real_open(const char* path, int flags) {
  return real().open(path, flags);
}

int real_flock(int fd, int operation) {
  return real().flock(fd, operation);
}

int real_close(int fd) {
  return real().close(fd);
}

int real_duplicate(int fd, int command) {
  return real().fcntl(fd, command, 0);
}

int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  // For fd 1, the copy takes the lowest free number from 3 up, and 1 becomes free again. fd is
  // closed even if the duplication fails, so the caller owns only what is returned.
  const int moved = real().fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  real().close(fd);
  return moved;
}

}  // namespace kiv::emulator

using kiv::emulator::do_fcntl;
using kiv::emulator::do_mmap;
using kiv::emulator::do_open;
using kiv::emulator::do_openat;
using kiv::emulator::duplicate_descriptor;
using kiv::emulator::mode_argument;
using kiv::emulator::real;

// Exported from the emulator's shared libraries, which hide everything else but their public
// interface: these come before the C library's in symbol lookup.
#pragma GCC visibility push(default)
extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return do_open(path, flags, mode);
}

// O_LARGEFILE carries the difference from open() in the flags, so both can share do_open().
int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return do_open(path, flags | O_LARGEFILE, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return do_openat(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return do_openat(directory, path, flags | O_LARGEFILE, mode);
}

// Fortified variants, called by code built with _FORTIFY_SOURCE for opens without a mode.
int __open_2(const char* path, int flags) {
  return do_open(path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return do_open(path, flags | O_LARGEFILE, 0);
}
int __openat_2(int directory, const char* path, int flags) {
  return do_openat(directory, path, flags, 0);
}
int __openat64_2(int directory, const char* path, int flags) {
  return do_openat(directory, path, flags | O_LARGEFILE, 0);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  using kiv::emulator::table;
  if (kiv::emulator::any_nodes()) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.descriptors.find(fd); it != t.descriptors.end()) {
      // The lock is held for the whole request, which puts requests from different threads in
      // sequence and keeps unregister_node() waiting until this one is done.
      return it->second->request(fd, request, reinterpret_cast<std::uint64_t>(argument));
    }
  }
  return kiv::emulator::real().ioctl(fd, request, argument);
}

int close(int fd) {
  using kiv::emulator::table;
  if (kiv::emulator::any_nodes()) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.descriptors.find(fd); it != t.descriptors.end()) {
      // The entry goes before the real close frees the number. In the opposite order, another
      // thread's open could be given the same number and have its new entry erased here.
      it->second->descriptor_closed(fd);
      t.descriptors.erase(it);
    }
  }
  return kiv::emulator::real().close(fd);
}

int flock(int fd, int operation) noexcept {
  using kiv::emulator::table;
  if (kiv::emulator::any_nodes()) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.descriptors.find(fd); it != t.descriptors.end()) {
      return it->second->lock(fd, operation);
    }
  }
  return kiv::emulator::real().flock(fd, operation);
}

void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
           off_t offset) noexcept {
  return do_mmap(real().mmap, address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) noexcept {
  return do_mmap(real().mmap64, address, length, protection, flags, fd, offset);
}

int dup(int fd) noexcept {
  return duplicate_descriptor(fd, [&] { return real().dup(fd); });
}

// The number in duplicate may itself belong to a node. The real dup2 closes it without passing
// through close() above, so duplicate_descriptor() has to report that closing.
int dup2(int fd, int duplicate) noexcept {
  return duplicate_descriptor(fd, [&] { return real().dup2(fd, duplicate); });
}

int dup3(int fd, int duplicate, int flags) noexcept {
  return duplicate_descriptor(fd, [&] { return real().dup3(fd, duplicate, flags); });
}

int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  return do_fcntl(real().fcntl, fd, command, argument);
}

// Programs built for 64-bit file offsets can reach fcntl() under this name; without it the table
// would miss their duplicates.
int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  return do_fcntl(real().fcntl64, fd, command, argument);
}

}  // extern "C"
#pragma GCC visibility pop
