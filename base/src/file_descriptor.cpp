/*
 * Closes an owned descriptor once: a move leaves -1 in its source, and close skips negative
 * values, so an emptied owner's destructor does nothing.
 */
#include "kiv/base/file_descriptor.hpp"

#include <unistd.h>

#include <utility>

namespace kiv::base {

FileDescriptor::~FileDescriptor() {
  close();
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // A self-move would otherwise close the descriptor and lose it.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::close() noexcept {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
}

}  // namespace kiv::base
