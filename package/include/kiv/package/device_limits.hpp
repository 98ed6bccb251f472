// Whether a package fits the device (device_facts.hpp), beyond the package rules
// (Application::validate): device_limit_problems finds every way a package breaks the facts the
// driver refuses against, without a device.
#pragma once

#include <string>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/device_facts.hpp"

namespace kiv::package {

// Every way `application` breaks the device's facts, in the order a load and a host session
// would meet them, one text per problem; empty when it can run. What only the package rules
// break (a missing page, an unaligned write) is theirs to report; the check relies on none of
// them, so any model may be given.
[[nodiscard]] KIV_EXPORT std::vector<std::string> device_limit_problems(
    const Application& application);

}  // namespace kiv::package
