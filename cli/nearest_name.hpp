// The name a person most likely meant, for "did you mean ...?" hints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// The candidate closest to `typed` by edit distance, when it is close enough to be a likely
// typing slip: at most half the longer name's characters differ. The first of equally close
// candidates wins.
std::optional<std::string> nearest_name(std::string_view typed,
                                        const std::vector<std::string>& candidates);

// " (did you mean 'NAME'?)" for the nearest candidate, or empty when none is close.
std::string did_you_mean(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace kiv::cli
