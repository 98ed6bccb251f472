#include "kiv/driver/wait_policy.hpp"

namespace kiv::driver {

std::optional<WaitPolicy> parse_wait_policy(std::string_view name) {
  for (const NamedWaitPolicy& named : kWaitPolicies) {
    if (named.name == name) return named.policy;
  }
  return std::nullopt;
}

std::string_view wait_policy_name(WaitPolicy policy) {
  for (const NamedWaitPolicy& named : kWaitPolicies) {
    if (named.policy == policy) return named.name;
  }
  return {};
}

}  // namespace kiv::driver
