// Base64 (RFC 4648, with padding) for segment data in package descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::package {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The decoded bytes, or nothing when `text` is not canonical padded base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kiv::package
