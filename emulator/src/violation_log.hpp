// The protocol checker's record: every departure from the documented protocol a device unit
// saw, in the order seen. Units add to it from the device thread; tests and the audit read it.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kiv::emulator {

class ViolationLog {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
  }
  void add(std::vector<std::string> texts) {
    std::lock_guard lock(mutex_);
    for (std::string& text : texts) texts_.push_back(std::move(text));
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace kiv::emulator
