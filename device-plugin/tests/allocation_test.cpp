// Allocate's and GetPreferredAllocation's answers for one container, and every request they
// refuse, as tables over a host of four devices on two NUMA nodes.
#include "allocation.hpp"

#include <gtest/gtest.h>

namespace kiv::device_plugin {
namespace {

std::vector<DeviceState> host() {
  return {
      {"0000:17:00.0", {0, "/dev/kiv0", "0000:17:00.0", 0}, {}},
      {"0000:65:00.0", {1, "/dev/kiv1", "0000:65:00.0", 1}, {}},
      {"0000:b3:00.0", {2, "/dev/kiv2", "0000:b3:00.0", 1}, {}},
      {"kiv3", {3, "/dev/kiv3", std::nullopt, std::nullopt}, {false, "register window unreadable"}},
  };
}

const std::string kKnown =
    "this plugin's devices are 0000:17:00.0, 0000:65:00.0, 0000:b3:00.0, kiv3";

RefusedRequest invalid(std::string text) {
  return {RefusedRequest::Reason::invalid_argument, std::move(text)};
}

TEST(Allocate, GivesTheNodesAndTheEnvironmentInTheOrderAsked) {
  const auto one = allocate(std::vector<std::string>{"0000:65:00.0"}, host());
  ASSERT_TRUE(one.has_value()) << one.error().text;
  EXPECT_EQ(*one, (ContainerAllocation{
                      {"/dev/kiv1"},
                      {{"KIV_DEVICE", "/dev/kiv1"}, {"KIV_VISIBLE_DEVICES", "/dev/kiv1"}}}));

  const auto two = allocate(std::vector<std::string>{"0000:b3:00.0", "0000:17:00.0"}, host());
  ASSERT_TRUE(two.has_value()) << two.error().text;
  EXPECT_EQ(*two, (ContainerAllocation{{"/dev/kiv2", "/dev/kiv0"},
                                       {{"KIV_DEVICE", "/dev/kiv2"},
                                        {"KIV_VISIBLE_DEVICES", "/dev/kiv2,/dev/kiv0"}}}));
}

TEST(Allocate, RefusesWhatCannotBeGiven) {
  const std::string long_id(5000, 'x');
  const struct {
    std::vector<std::string> ids;
    RefusedRequest refusal;
  } cases[] = {
      {{}, invalid("the request names no device")},
      {{"0000:ff:00.0"}, invalid("unknown device ID \"0000:ff:00.0\": " + kKnown)},
      {{""}, invalid("unknown device ID \"\": " + kKnown)},
      {{"kiv0\n\x01"}, invalid("unknown device ID \"kiv0\\n\\x01\": " + kKnown)},
      {{long_id}, invalid("unknown device ID \"" + std::string(63, 'x') + "\"...: " + kKnown)},
      {{"0000:17:00.0", "0000:17:00.0"}, invalid("device ID \"0000:17:00.0\" named twice")},
      {{"kiv3"},
       {RefusedRequest::Reason::failed_precondition,
        "device kiv3 is unhealthy: register window unreadable"}},
  };
  for (const auto& c : cases) {
    const auto result = allocate(c.ids, host());
    ASSERT_FALSE(result.has_value()) << c.refusal.text;
    EXPECT_EQ(result.error(), c.refusal);
  }
}

TEST(Allocate, KnowsNoDeviceWhenThereIsNone) {
  const auto result = allocate(std::vector<std::string>{"kiv0"}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "unknown device ID \"kiv0\": this plugin has no devices");
}

TEST(PreferredAllocation, KeepsToOneNumaNodeThenTheLowestIndexes) {
  const std::vector<std::string> all = {"kiv3", "0000:b3:00.0", "0000:65:00.0", "0000:17:00.0"};
  const struct {
    std::vector<std::string> available;
    std::vector<std::string> must_include;
    std::int64_t size;
    std::vector<std::string> chosen;
  } cases[] = {
      // The first node with room for the whole allocation: node 0 for one device...
      {all, {}, 1, {"0000:17:00.0"}},
      // ...node 1 for two, the lowest index first.
      {all, {}, 2, {"0000:65:00.0", "0000:b3:00.0"}},
      // No node has room for three: the fullest node, then the rest by index, unhealthy last.
      {all, {}, 3, {"0000:65:00.0", "0000:b3:00.0", "0000:17:00.0"}},
      {all, {}, 4, {"0000:65:00.0", "0000:b3:00.0", "0000:17:00.0", "kiv3"}},
      // A device that must be in it draws the rest to its node.
      {all, {"0000:b3:00.0"}, 2, {"0000:b3:00.0", "0000:65:00.0"}},
      {all, {"0000:17:00.0"}, 2, {"0000:17:00.0", "0000:65:00.0"}},
      // Must-include devices count even when the kubelet does not offer them again.
      {{"0000:17:00.0"}, {"0000:65:00.0"}, 2, {"0000:65:00.0", "0000:17:00.0"}},
      {{"kiv3", "0000:17:00.0"}, {}, 1, {"0000:17:00.0"}},
  };
  for (const auto& c : cases) {
    const auto result = preferred_allocation(c.available, c.must_include, c.size, host());
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(*result, c.chosen) << "size " << c.size;
  }
}

TEST(PreferredAllocation, RefusesImpossibleRequests) {
  const std::vector<std::string> two = {"0000:17:00.0", "0000:65:00.0"};
  const struct {
    std::vector<std::string> available;
    std::vector<std::string> must_include;
    std::int64_t size;
    std::string text;
  } cases[] = {
      {two, {}, 0, "allocation size 0 is not between 1 and the 2 devices offered"},
      {two, {}, -5, "allocation size -5 is not between 1 and the 2 devices offered"},
      {two, {}, 3, "allocation size 3 is not between 1 and the 2 devices offered"},
      {{}, {}, 1, "allocation size 1 is not between 1 and the 0 devices offered"},
      {two, two, 1, "2 devices must be included in an allocation of 1"},
      {{"0000:17:00.0", "nope"}, {}, 1, "unknown device ID \"nope\": " + kKnown},
      {two, {"nope"}, 1, "unknown device ID \"nope\": " + kKnown},
      {{"kiv3", "kiv3"}, {}, 1, "device ID \"kiv3\" named twice"},
  };
  for (const auto& c : cases) {
    const auto result = preferred_allocation(c.available, c.must_include, c.size, host());
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), invalid(c.text));
  }
}

}  // namespace
}  // namespace kiv::device_plugin
