#include "kiv/driver/wait_policy.hpp"

namespace kiv::driver {

std::optional<WaitPolicy> parse_wait_policy(std::string_view name) {
  if (name == "poll") return WaitPolicy::poll;
  if (name == "spin") return WaitPolicy::spin;
  if (name == "yield") return WaitPolicy::yield;
  return std::nullopt;
}

}  // namespace kiv::driver
