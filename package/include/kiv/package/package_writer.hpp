// Encodes an application as a package file: the inverse of Application::read.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/package/application.hpp"

namespace kiv::package {

// The package file bytes of `application` (one message in stream framing) with the required
// header. Fails with Capnp when a value exceeds what the encoding can hold.
[[nodiscard]] KIV_EXPORT std::expected<std::vector<std::uint8_t>, PackageError> write_package(
    const Application& application);

}  // namespace kiv::package
