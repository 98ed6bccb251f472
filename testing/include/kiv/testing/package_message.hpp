// Package fixtures at the Cap'n Proto level, for tests that edit the message itself.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <capnp/message.h>

#include "kiv/package/application.capnp.h"
#include "kiv/package/application.hpp"

namespace kiv::testing {

// Package file bytes of `application`, after `edit` has changed the filled-in root.
std::vector<std::uint8_t> package_bytes(
    const package::Application& application,
    const std::function<void(package::schema::Application::Builder)>& edit);

// The stream framing of any built message.
std::vector<std::uint8_t> message_bytes(capnp::MessageBuilder& message);

}  // namespace kiv::testing
