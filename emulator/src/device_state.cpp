#include "device_state.hpp"

#include <utility>

namespace kiv::emulator {

EmulatedDevice::State::State(std::string path, Options options)
    : path(std::move(path)),
      options(options),
      thread(window, driver, violations, this->options) {
  register_node(this->path, *this);
}

EmulatedDevice::State::~State() { unregister_node(*this); }

int EmulatedDevice::State::open_node(int flags) {
  const int fd = window.new_descriptor(flags);
  if (fd < 0) return fd;
  {
    std::lock_guard lock(mutex_);
    descriptors_.insert(fd);
    ++opens_;
  }
  thread.activate();
  return fd;
}

int EmulatedDevice::State::request(unsigned long code, std::uint64_t argument) {
  return driver.request(code, argument);
}

void EmulatedDevice::State::descriptor_closed(int fd) {
  std::lock_guard lock(mutex_);
  descriptors_.erase(fd);
}

std::size_t EmulatedDevice::State::open_descriptors() const {
  std::lock_guard lock(mutex_);
  return descriptors_.size();
}

std::size_t EmulatedDevice::State::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace kiv::emulator
