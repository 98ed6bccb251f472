// How the device's polling waits (HSP marks, the autoloader) spend the time between two reads
// of their register. Deadlines, timeouts, cancellation and fences are the same under each.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "kiv/base/export.hpp"

namespace kiv::driver {

enum class WaitPolicy {
  poll,   // sleep 100 us between reads; costs next to no processor time
  spin,   // read continuously with the processor's pause hint; keeps one core busy
  yield,  // give the processor up between reads; busy while no other thread wants it
};

struct NamedWaitPolicy {
  std::string_view name;
  WaitPolicy policy;
};

// Every policy with the name options and settings give it, poll (the default) first.
inline constexpr std::array<NamedWaitPolicy, 3> kWaitPolicies{{
    {"poll", WaitPolicy::poll},
    {"spin", WaitPolicy::spin},
    {"yield", WaitPolicy::yield},
}};

// "poll", "spin" or "yield"; nullopt for anything else.
[[nodiscard]] KIV_EXPORT std::optional<WaitPolicy> parse_wait_policy(std::string_view name);
// The policy's name in kWaitPolicies.
[[nodiscard]] KIV_EXPORT std::string_view wait_policy_name(WaitPolicy policy);

}  // namespace kiv::driver
