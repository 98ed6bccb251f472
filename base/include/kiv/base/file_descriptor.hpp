// Owns one open file descriptor and closes it when it goes out of scope.
#pragma once

#include "kiv/base/export.hpp"

namespace kiv::base {

class KIV_EXPORT FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes `fd` over; a negative value owns nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void close() noexcept;

  int fd_ = -1;
};

}  // namespace kiv::base
