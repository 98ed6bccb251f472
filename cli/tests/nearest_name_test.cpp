// The "did you mean" hints: a slip of a few characters finds its name, a different word none.
#include "nearest_name.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::cli {
namespace {

TEST(NearestName, FindsTheNameASlipCameFrom) {
  const std::vector<std::string> names = {"show", "validate", "tile-image", "build"};
  const struct {
    std::string typed;
    std::string hint;
  } cases[] = {
      {"shwo", " (did you mean 'show'?)"},
      {"valdate", " (did you mean 'validate'?)"},
      {"tile_image", " (did you mean 'tile-image'?)"},
      {"buidl", " (did you mean 'build'?)"},
      {"frobnicate", ""},
      {"", ""},
      {std::string(100'000, 's'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(did_you_mean(c.typed, names), c.hint) << c.typed.size();
  EXPECT_EQ(did_you_mean("shwo", {}), "");
}

TEST(NearestName, TheCloserOfTwoWinsAndTiesGoToTheFirst) {
  EXPECT_EQ(nearest_name("graf", {"again", "graph"}), "graph");
  EXPECT_EQ(nearest_name("ab", {"ax", "xb"}), "ax");
}

}  // namespace
}  // namespace kiv::cli
