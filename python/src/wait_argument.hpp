// The `wait` argument of Runtime.open: one of the names of the driver's wait policies
// (kWaitPolicies), whose signature help() and the stubs show as a Literal of those names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kiv/driver/wait_policy.hpp"
#include "typed_object.hpp"

namespace kiv::python {

namespace wait_literal {

constexpr std::string_view kOpen = "Literal[";
constexpr std::string_view kClose = "]";
constexpr std::string_view kSeparator = ", ";

// "Literal['poll', 'spin', 'yield']", counting the closing NUL.
constexpr std::size_t size() {
  std::size_t size = kOpen.size() + kClose.size() + 1;
  for (const driver::NamedWaitPolicy& named : driver::kWaitPolicies) {
    size += named.name.size() + 2;  // quoted
  }
  return size + kSeparator.size() * (driver::kWaitPolicies.size() - 1);
}

constexpr TypeName<size()> text() {
  TypeName<size()> name;
  char* end = name.text;
  const auto append = [&end](std::string_view part) {
    for (const char c : part) *end++ = c;
  };
  append(kOpen);
  for (std::size_t i = 0; i < driver::kWaitPolicies.size(); ++i) {
    if (i != 0) append(kSeparator);
    append("'");
    append(driver::kWaitPolicies[i].name);
    append("'");
  }
  append(kClose);
  return name;
}

}  // namespace wait_literal

using WaitArgument = Typed<wait_literal::text()>;

// The policy `wait` names; ValueError naming the policies for another str, TypeError for
// anything else. GIL held.
driver::WaitPolicy wait_policy(const WaitArgument& wait);
// The name of the default policy, the table's first.
std::string default_wait_policy();
// "'poll' (the default) sleeps 100 us, 'spin' ...": what each policy does, for the docstring.
std::string wait_policies_text();

}  // namespace kiv::python
