/*
 * Passes a node's system calls to the emulated kernel driver and reports when the process starts
 * or stops holding the node. Registration comes after every part is built and unregistration
 * before any part goes, so a call that arrives through the node finds them all alive.
 */
#include "device_state.hpp"

#include <utility>

namespace kiv::emulator {

EmulatedDevice::State::State(std::string path, Options options)
    : path(std::move(path)), options(options), thread(window, driver, violations, this->options) {
  register_node(this->path, *this);
}

EmulatedDevice::State::~State() {
  unregister_node(*this);
}

int EmulatedDevice::State::open_node(int flags) {
  const bool held = driver.open_descriptors() != 0;
  const int fd = driver.open(flags);
  if (fd < 0) return fd;
  report_holding(held);
  // Needed on each successful open; once the thread is awake, activate returns at once.
  thread.activate();
  return fd;
}

int EmulatedDevice::State::request(int fd, unsigned long code, std::uint64_t argument) {
  return driver.request(fd, code, argument);
}

int EmulatedDevice::State::map_window() {
  return driver.map();
}

void EmulatedDevice::State::descriptor_duplicated(int fd, int duplicate) {
  driver.duplicated(fd, duplicate);
}

void EmulatedDevice::State::descriptor_closed(int fd) {
  // Taken before the driver hears of the close: going from two descriptors to one reports nothing,
  // from one to none reports false.
  const bool held = driver.open_descriptors() != 0;
  driver.closed(fd);
  report_holding(held);
}

int EmulatedDevice::State::lock(int fd, int operation) {
  return driver.lock(fd, operation);
}

void EmulatedDevice::State::observe_holding(std::function<void(bool)> observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

void EmulatedDevice::State::report_holding(bool held_before) {
  const bool held = driver.open_descriptors() != 0;
  if (held == held_before) return;
  std::lock_guard lock(observer_mutex_);
  // Runs with the mutex held, so the observer must not call observe_holding itself.
  if (observer_) observer_(held);
}

}  // namespace kiv::emulator
