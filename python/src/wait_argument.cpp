#include "wait_argument.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kiv::python {
namespace {

namespace py = pybind11;

std::string_view effect(driver::WaitPolicy policy) {
  switch (policy) {
    case driver::WaitPolicy::poll:
      return "sleeps 100 us";
    case driver::WaitPolicy::spin:
      return "keeps a core busy and answers in microseconds";
    case driver::WaitPolicy::yield:
      return "gives the processor up";
  }
  return "";
}

}  // namespace

driver::WaitPolicy wait_policy(const WaitArgument& wait) {
  const bool is_text = py::isinstance<py::str>(wait.object);
  if (is_text) {
    if (const auto policy = driver::parse_wait_policy(wait.object.cast<std::string>())) {
      return *policy;
    }
  }
  std::vector<std::string> names;
  for (const driver::NamedWaitPolicy& named : driver::kWaitPolicies) {
    names.push_back(fmt::format("'{}'", named.name));
  }
  const std::string last = names.back();
  names.pop_back();
  const std::string text = fmt::format("wait must be {} or {}, not {}", fmt::join(names, ", "),
                                       last, std::string(py::repr(wait.object)));
  if (is_text) throw py::value_error(text);
  throw py::type_error(text);
}

std::string default_wait_policy() {
  return std::string(driver::kWaitPolicies.front().name);
}

std::string wait_policies_text() {
  std::vector<std::string> parts;
  for (const driver::NamedWaitPolicy& named : driver::kWaitPolicies) {
    parts.push_back(fmt::format("'{}'{} {}", named.name, parts.empty() ? " (the default)" : "",
                                effect(named.policy)));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace kiv::python
