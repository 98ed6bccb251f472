// A program the tests run beside themselves (the plugin, or kiv emulate running it): started
// with the signals it may be sent at their defaults, its stderr in a file, waited for with a
// bound, and killed and reaped when the object goes if it is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::device_plugin {

class ChildProgram {
 public:
  // Runs `args` (the program's path first) with this process's environment and `environment`
  // (NAME=VALUE each) added, its stdout and stderr in `output`.
  ChildProgram(std::vector<std::string> args, std::filesystem::path output,
               const std::vector<std::string>& environment = {});
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int signal) const;
  // Its exit status once it has ended within `timeout` (128 + the signal that killed it), or
  // nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // What it has written so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

}  // namespace kiv::device_plugin
