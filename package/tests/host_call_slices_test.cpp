// What a host call's slices make of it, as tables: the lengths of its images and whether it
// streams.
#include "kiv/package/host_call_slices.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/testing/package_builder.hpp"

namespace kiv::package {
namespace {

using testing::host_call;
using testing::slice;

// Top of the 64-bit range. The cases use it to push offset plus size past what the type can hold.
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// Debug form of an invalid-package error, so that a table row can hold an expected failure in the
// same string column as an expected length.
std::string invalid(const std::string& message) {
  return PackageError::invalid(message).debug();
}

// Each side's length is the largest file offset plus size among its slices, whatever their order.
// In the third case the output ends are 8, 16 and 4, which gives 16. A side without slices has
// length 0, and a sum that does not fit 64 bits is an error naming the side and the slice's index.
TEST(ImageLength, IsTheFurthestSliceEndOfEachSide) {
  const struct {
    HostCall call;
    std::string input;
    std::string output;
  } cases[] = {
      {host_call({}, {}), "0", "0"},
      {host_call({slice(0, 0, 10, 6), slice(1, 0, 0, 4)}, {slice(0, 0, 0, 0)}), "16", "0"},
      {host_call({slice(0, 0, 0, 1)}, {slice(0, 0, 0, 8), slice(0, 0, 8, 8), slice(0, 0, 3, 1)}),
       "1", "16"},
      {host_call({slice(0, 0, kLargest, 1)}, {slice(0, 0, 1, kLargest)}),
       invalid("host call add: input slice 0 lies outside the input image"),
       invalid("host call add: output slice 0 lies outside the output image")},
  };
  // Flattens a length or an error into one string, so a single comparison covers both outcomes.
  const auto length = [](const std::expected<std::uint64_t, PackageError>& result) {
    return result ? std::to_string(*result) : result.error().debug();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(length(host_input_length(c.call)), c.input);
    EXPECT_EQ(length(host_output_length(c.call)), c.output);
  }
}

// Ranges are half-open and compared by page and page offset, within a side as well as across
// sides. Touching ranges do not overlap. An empty slice counts only strictly inside another:
// offset 5 in [0, 16) does, offsets 0 and 16 do not.
TEST(HostCallReusesStorage, OverlapOnOnePageMakesACallStream) {
  struct Case {
    const char* what;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    bool reuses;
  };
  // The saturation row starts at the largest value minus 4 with size 100; a wrapping sum would end
  // at 95 and miss the overlap. In the last row [50, 60) lies in [0, 100) but not in [10, 14), so
  // comparing a slice only with its nearest predecessor by offset would miss it.
  const Case cases[] = {
      {"no slices", {}, {}, false},
      {"adjacent input and output", {slice(1, 0, 0, 16)}, {slice(1, 16, 0, 8)}, false},
      {"output moved into the input", {slice(1, 0, 0, 16)}, {slice(1, 8, 0, 8)}, true},
      {"same bytes, other pages", {slice(1, 0, 0, 16)}, {slice(2, 0, 0, 16)}, false},
      {"two inputs", {slice(1, 0, 0, 4), slice(1, 3, 4, 4)}, {}, true},
      {"two outputs", {}, {slice(3, 8, 0, 4), slice(3, 4, 4, 5)}, true},
      {"empty slice strictly inside", {slice(1, 0, 0, 16)}, {slice(1, 5, 0, 0)}, true},
      {"empty slice at the start", {slice(1, 0, 0, 16)}, {slice(1, 0, 0, 0)}, false},
      {"empty slice at the end", {slice(1, 0, 0, 16)}, {slice(1, 16, 0, 0)}, false},
      {"empty slice first", {slice(1, 5, 0, 0)}, {slice(1, 0, 0, 16)}, true},
      {"two empty slices", {slice(1, 5, 0, 0)}, {slice(1, 5, 0, 0)}, false},
      {"same start", {slice(1, 4, 0, 1)}, {slice(1, 4, 0, 1)}, true},
      {"end saturates", {slice(1, kLargest - 4, 0, 100)}, {slice(1, kLargest - 2, 0, 1)}, true},
      {"far apart after a long one",
       {slice(1, 0, 0, 100), slice(1, 200, 0, 4)},
       {slice(1, 150, 0, 10)},
       false},
      {"inside a long one after a short one",
       {slice(1, 0, 0, 100), slice(1, 10, 0, 4)},
       {slice(1, 50, 0, 10)},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_call_reuses_storage(host_call(c.inputs, c.outputs)), c.reuses) << c.what;
  }
}

// The reference: every slice against every slice walked before it, as half-open ranges with
// saturating ends.
bool reuses_storage_pairwise(const HostCall& add) {
  // Both sides go into one list, so that pairs within the inputs, within the outputs and across
  // the two are all compared.
  std::vector<HostSlice> all = add.inputs;
  all.insert(all.end(), add.outputs.begin(), add.outputs.end());
  // The comparison subtracts instead of adding, because the sum itself could wrap before it was
  // checked.
  const auto end = [](const HostSlice& s) {
    return s.size > kLargest - s.page_offset ? kLargest : s.page_offset + s.size;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Both tests are strict. Two empty slices at 5 fail on 5 < 5, while an empty slice at 5
      // against [0, 16) passes both 5 < 16 and 0 < 5.
      if (all[i].page == all[j].page && all[i].page_offset < end(all[j]) &&
          all[j].page_offset < end(all[i])) {
        return true;
      }
    }
  }
  return false;
}

TEST(HostCallReusesStorage, AgreesWithThePairwiseWalk) {
  // The seed is fixed so that the round number printed on a failure leads to the same slices when
  // the same build runs again.
  std::mt19937_64 rng(20240611);
  // Two pages, short offsets and sizes down to zero make shared pages, touching ends and empty
  // slices frequent. Wider ranges would leave few overlaps and break the counts checked at the
  // end.
  std::uniform_int_distribution<std::uint32_t> page(1, 2);
  std::uniform_int_distribution<std::uint64_t> offset(0, 40);
  std::uniform_int_distribution<std::uint64_t> size(0, 6);
  std::uniform_int_distribution<std::size_t> count(0, 5);
  std::size_t reusing = 0;
  for (int round = 0; round < 5000; ++round) {
    HostCall add = host_call({}, {});
    for (auto* slices : {&add.inputs, &add.outputs}) {
      for (std::size_t n = count(rng); n > 0; --n) {
        slices->push_back(slice(page(rng), offset(rng), 0, size(rng)));
      }
    }
    const bool expected = reuses_storage_pairwise(add);
    reusing += expected ? 1 : 0;
    // Stops at the first disagreement, since later rounds would add only noise.
    ASSERT_EQ(host_call_reuses_storage(add), expected) << "round " << round;
  }
  // Both answers came up often enough to mean something.
  EXPECT_GT(reusing, 1000u);
  EXPECT_LT(reusing, 4000u);
}

}  // namespace
}  // namespace kiv::package
