// A package's device problems (package::device_limit_problems) as the kiv program reports
// them: warnings from `kiv package validate`, a refusal from the commands that drive a device.
#pragma once

#include <string>

#include "kiv/package/application.hpp"

namespace kiv::cli {

// Prints "kiv: warning: PATH: cannot run on a device: PROBLEM" on stderr for every problem;
// returns how many there were.
std::size_t warn_device_problems(const std::string& path, const package::Application& application);

// Fails with "PATH: cannot run on a device: PROBLEM", the first problem, and how many more
// there are, unless the package can run.
void require_runnable(const std::string& path, const package::Application& application);

}  // namespace kiv::cli
