/*
 * Turns the list from package::device_limit_problems into either one warning line per problem with
 * a count, or a single failure that ends the command. Both functions compute the list afresh and
 * keep no state.
 */
#include "device/device_problems.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "kiv/package/device_limits.hpp"

namespace kiv::cli {

std::size_t warn_device_problems(const std::string& path, const package::Application& application) {
  const std::vector<std::string> problems = package::device_limit_problems(application);
  for (const std::string& problem : problems) {
    std::fputs(fmt::format("kiv: warning: {}: cannot run on a device: {}\n", path, problem).c_str(),
               stderr);
  }
  return problems.size();
}

void require_runnable(const std::string& path, const package::Application& application) {
  const std::vector<std::string> problems = package::device_limit_problems(application);
  if (problems.empty()) return;
  std::string text = fmt::format("{}: cannot run on a device: {}", path, problems.front());
  // Only the first problem is spelled out: with three, the text ends in "and 2 more".
  if (problems.size() > 1) {
    text += fmt::format(" (and {} more; kiv package validate lists them)", problems.size() - 1);
  }
  fail(text);
}

}  // namespace kiv::cli
