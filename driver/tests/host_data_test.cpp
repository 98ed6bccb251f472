// The host data functions as tables: slice layout, poisoning, batches, storage reuse, and the
// refusal of tables that do not fit the arena, the input or the output image.
#include "kiv/driver/host_data.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_device_fixture.hpp"

namespace kiv::driver {
namespace {

using package::HostCall;
using package::HostSlice;
using testing::invalid;
using testing::outcome;

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t file_offset,
                std::uint64_t size) {
  return HostSlice{page, page_offset, file_offset, size};
}

HostCall call(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs) {
  HostCall built;
  built.name = "add";
  built.inputs = std::move(inputs);
  built.outputs = std::move(outputs);
  return built;
}

std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// An arena between guard bytes, so that a write outside it shows.
class GuardedArena {
 public:
  static constexpr std::size_t kGuard = 64;
  static constexpr std::uint8_t kGuardByte = 0x5C;

  explicit GuardedArena(std::size_t size) : size_(size), bytes_(size + 2 * kGuard, kGuardByte) {
    std::fill_n(bytes_.begin() + kGuard, size, 0);
  }
  std::span<std::uint8_t> arena() { return {bytes_.data() + kGuard, size_}; }
  std::vector<std::uint8_t> contents() const {
    return {bytes_.begin() + kGuard, bytes_.begin() + static_cast<std::ptrdiff_t>(kGuard + size_)};
  }
  bool guards_intact() const {
    const auto guard = [](std::uint8_t byte) { return byte == kGuardByte; };
    return std::all_of(bytes_.begin(), bytes_.begin() + kGuard, guard) &&
           std::all_of(bytes_.end() - kGuard, bytes_.end(), guard);
  }

 private:
  std::size_t size_;
  std::vector<std::uint8_t> bytes_;
};

// Pages 1 and 2 of 16 bytes each, 16 bytes apart, in a 48-byte arena.
const HostPageMap kPages = {{1, {0, 16}}, {2, {32, 16}}};

TEST(ImageLength, IsTheFurthestSliceEndOfEachSide) {
  const struct {
    HostCall call;
    std::string input;
    std::string output;
  } cases[] = {
      {call({}, {}), "0", "0"},
      {call({slice(0, 0, 10, 6), slice(1, 0, 0, 4)}, {slice(0, 0, 0, 0)}), "16", "0"},
      {call({slice(0, 0, 0, 1)}, {slice(0, 0, 0, 8), slice(0, 0, 8, 8), slice(0, 0, 3, 1)}), "1",
       "16"},
      {call({slice(0, 0, kLargest, 1)}, {slice(0, 0, 1, kLargest)}),
       invalid("host call add: input slice 0 lies outside the input image"),
       invalid("host call add: output slice 0 lies outside the output image")},
  };
  const auto length = [](const std::expected<std::size_t, DriverError>& result) {
    return result ? std::to_string(*result) : result.error().debug();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(length(host_input_length(c.call)), c.input);
    EXPECT_EQ(length(host_output_length(c.call)), c.output);
  }
}

TEST(CopyInput, PlacesEachSliceAndLeavesTheRestAlone) {
  GuardedArena arena(48);
  const HostCall add = call({slice(1, 0, 0, 4), slice(2, 4, 8, 4)}, {});
  const std::vector<std::uint8_t> input = counting(12);
  ASSERT_EQ(outcome(copy_input(arena.arena(), kPages, add, input)), "ok");

  std::vector<std::uint8_t> expected(48, 0);
  std::copy_n(input.begin(), 4, expected.begin());           // input 0..3 at page 1 byte 0
  std::copy_n(input.begin() + 8, 4, expected.begin() + 36);  // input 8..11 at page 2 byte 4
  EXPECT_EQ(arena.contents(), expected);                     // input bytes 4 to 7 are never copied
  EXPECT_TRUE(arena.guards_intact());
}

TEST(CopyInput, RefusesAnyOtherInputLengthBeforeCopying) {
  struct Case {
    std::vector<HostSlice> inputs;
    std::size_t input_size;
    const char* message;
  };
  const Case cases[] = {
      {{slice(1, 0, 0, 4), slice(2, 4, 8, 4)}, 11, "add expects 12 bytes"},
      {{slice(1, 0, 0, 4), slice(2, 4, 8, 4)}, 13, "add expects 12 bytes"},
      {{}, 1, "add expects 0 bytes"},
  };
  for (const Case& c : cases) {
    GuardedArena arena(48);
    EXPECT_EQ(
        outcome(copy_input(arena.arena(), kPages, call(c.inputs, {}), counting(c.input_size))),
        invalid(c.message));
    EXPECT_EQ(arena.contents(), std::vector<std::uint8_t>(48, 0));
  }
  GuardedArena arena(48);
  EXPECT_EQ(outcome(copy_input(arena.arena(), kPages, call({}, {}), {})), "ok");
}

TEST(PoisonOutput, FillsExactlyTheOutputSlices) {
  GuardedArena arena(48);
  std::ranges::fill(arena.arena(), 0x11);
  const HostCall add = call({slice(1, 0, 0, 16)}, {slice(1, 2, 0, 3), slice(2, 15, 3, 1)});
  ASSERT_EQ(outcome(poison_output(arena.arena(), kPages, add)), "ok");

  std::vector<std::uint8_t> expected(48, 0x11);
  std::fill_n(expected.begin() + 2, 3, kOutputPoison);
  expected[47] = kOutputPoison;
  EXPECT_EQ(arena.contents(), expected);
  EXPECT_TRUE(arena.guards_intact());
}

TEST(CopyOutput, BuildsTheImageFromTheSlices) {
  struct Case {
    std::vector<HostSlice> outputs;
    std::vector<std::uint8_t> image;
  };
  // Page 1 holds 1, 2, 3, ... 16 and page 2 holds 33, 34, ... 48.
  const Case cases[] = {
      {{}, {}},
      // Bytes no slice covers read 0.
      {{slice(1, 0, 0, 2), slice(2, 0, 6, 2)}, {1, 2, 0, 0, 0, 0, 33, 34}},
      // Where slices overlap in the image, the later one wins.
      {{slice(1, 4, 0, 4), slice(2, 1, 2, 1)}, {5, 6, 34, 8}},
      {{slice(1, 3, 1, 0)}, {0}},
  };
  std::vector<std::uint8_t> contents = counting(48);
  for (const Case& c : cases) {
    const auto image = copy_output(contents, kPages, call({}, c.outputs));
    ASSERT_TRUE(image.has_value()) << image.error().debug();
    EXPECT_EQ(*image, c.image);
  }
}

TEST(CaptureOutputSlice, CopiesOneSliceIntoTheImageAndCountsIt) {
  const std::vector<std::uint8_t> contents = counting(48);
  const HostCall add = call({}, {slice(1, 0, 0, 2), slice(2, 2, 4, 2)});
  StreamedOutput streamed{std::vector<std::uint8_t>(6, 0), 0};
  ASSERT_EQ(outcome(capture_output_slice(contents, kPages, add, 1, streamed)), "ok");
  EXPECT_EQ(streamed.image, (std::vector<std::uint8_t>{0, 0, 0, 0, 35, 36}));
  EXPECT_EQ(streamed.captured, 1u);
  ASSERT_EQ(outcome(capture_output_slice(contents, kPages, add, 0, streamed)), "ok");
  EXPECT_EQ(streamed.image, (std::vector<std::uint8_t>{1, 2, 0, 0, 35, 36}));
  EXPECT_EQ(streamed.captured, 2u);
}

TEST(CopyInputSlice, CopiesOneSliceWithoutALengthTest) {
  GuardedArena arena(48);
  const HostCall add = call({slice(1, 0, 0, 4), slice(2, 8, 4, 2)}, {});
  // Longer than the slices need: single slices are not held to the call's input length.
  ASSERT_EQ(outcome(copy_input_slice(arena.arena(), kPages, add, 1, counting(9))), "ok");
  std::vector<std::uint8_t> expected(48, 0);
  expected[40] = 5;
  expected[41] = 6;
  EXPECT_EQ(arena.contents(), expected);
}

// Tables that did not pass package validation: refused by every function that moves the
// slice, and no byte outside the arena, the input or the output image is read or written.
struct RefusalCase {
  const char* what;
  HostPageMap pages;
  std::vector<HostSlice> slices;
  std::size_t image_size;  // of the input, or of the streamed output
  std::string message;
};

// Page 3 claims bytes 40 to 55 of a 48-byte arena.
const HostPageMap kPastArena = {{1, {0, 16}}, {3, {40, 16}}};

TEST(HostData, RefusesInputSlicesThatDoNotFit) {
  const RefusalCase cases[] = {
      {"missing page", kPages, {slice(7, 0, 0, 1)}, 1, "missing input page"},
      {"past its page",
       kPages,
       {slice(1, 0, 0, 4), slice(2, 10, 4, 8)},
       12,
       "host call add: input slice 1 lies outside page 2"},
      {"page offset wraps",
       kPages,
       {slice(1, kLargest, 0, 2)},
       2,
       "host call add: input slice 0 lies outside page 1"},
      {"page past the arena",
       kPastArena,
       {slice(3, 0, 0, 4)},
       4,
       "host call add: page 3 lies outside the host page arena"},
      {"image end wraps",
       kPages,
       {slice(1, 0, kLargest, 2)},
       0,
       "host call add: input slice 0 lies outside the input image"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    const HostCall add = call(c.slices, {});
    const std::vector<std::uint8_t> input = counting(c.image_size);
    GuardedArena arena(48);
    EXPECT_EQ(outcome(copy_input(arena.arena(), c.pages, add, input)), invalid(c.message));
    EXPECT_EQ(outcome(copy_input_slice(arena.arena(), c.pages, add, c.slices.size() - 1, input)),
              invalid(c.message));
    EXPECT_TRUE(arena.guards_intact());
  }
}

TEST(HostData, RefusesOutputSlicesThatDoNotFit) {
  const RefusalCase cases[] = {
      {"missing page", kPages, {slice(7, 0, 0, 1)}, 1, "missing output page"},
      {"past its page",
       kPages,
       {slice(1, 16, 0, 1)},
       1,
       "host call add: output slice 0 lies outside page 1"},
      {"page past the arena",
       kPastArena,
       {slice(1, 0, 0, 4), slice(3, 0, 4, 4)},
       8,
       "host call add: page 3 lies outside the host page arena"},
      {"image end wraps",
       kPages,
       {slice(1, 0, 2, 1), slice(1, 0, kLargest, 1)},
       3,
       "host call add: output slice 1 lies outside the output image"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    const HostCall add = call({}, c.slices);
    GuardedArena arena(48);
    EXPECT_EQ(outcome(poison_output(arena.arena(), c.pages, add)), invalid(c.message));
    EXPECT_EQ(outcome(copy_output(arena.arena(), c.pages, add)), invalid(c.message));
    StreamedOutput streamed{std::vector<std::uint8_t>(c.image_size, 0), 0};
    EXPECT_EQ(
        outcome(capture_output_slice(arena.arena(), c.pages, add, c.slices.size() - 1, streamed)),
        invalid(c.message));
    EXPECT_EQ(streamed.captured, 0u);
    EXPECT_TRUE(arena.guards_intact());
  }
}

TEST(HostData, SingleSlicesStayInsideTheirImagesAndTheCall) {
  GuardedArena arena(48);
  const HostCall add = call({slice(1, 0, 2, 4)}, {slice(1, 0, 2, 4)});
  EXPECT_EQ(outcome(copy_input_slice(arena.arena(), kPages, add, 0, counting(5))),
            invalid("host call add: input slice 0 lies outside the input image"));
  EXPECT_EQ(outcome(copy_input_slice(arena.arena(), kPages, add, 1, counting(6))),
            invalid("host call add: no input slice 1"));
  StreamedOutput streamed{std::vector<std::uint8_t>(5, 0), 0};
  EXPECT_EQ(outcome(capture_output_slice(arena.arena(), kPages, add, 0, streamed)),
            invalid("host call add: output slice 0 lies outside the output image"));
  EXPECT_EQ(outcome(capture_output_slice(arena.arena(), kPages, add, 1, streamed)),
            invalid("host call add: no output slice 1"));
  EXPECT_EQ(streamed.image, std::vector<std::uint8_t>(5, 0));
  EXPECT_EQ(arena.contents(), std::vector<std::uint8_t>(48, 0));
  EXPECT_TRUE(arena.guards_intact());
}

TEST(CopyOutput, AnImageLargerThanMemoryIsAnError) {
  GuardedArena arena(48);
  const HostCall add = call({}, {slice(1, 0, std::uint64_t{1} << 63, 1)});
  EXPECT_EQ(outcome(copy_output(arena.arena(), kPages, add)),
            testing::io("allocate host call output", ENOMEM));
}

TEST(HostBatchRanges, SplitsSlicesAtTheBatchEnds) {
  struct Case {
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    std::vector<HostBatchRange> ranges;
  };
  const Case cases[] = {
      {{}, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {{}, 0, {}},
      {{2, 5}, 5, {{0, 2}, {2, 5}}},
      {{2, 5}, 0, {{0, 2}, {2, 5}}},  // the slice count is not consulted
      {{1}, 1, {{0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(host_batch_ranges(c.ends, c.slices), c.ranges);
}

TEST(HostCallReusesStorage, OverlapOnOnePageMakesACallStream) {
  struct Case {
    const char* what;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    bool reuses;
  };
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
    EXPECT_EQ(host_call_reuses_storage(call(c.inputs, c.outputs)), c.reuses) << c.what;
  }
}

// The reference: every slice against every slice walked before it, as half-open ranges with
// saturating ends.
bool reuses_storage_pairwise(const HostCall& add) {
  std::vector<HostSlice> all = add.inputs;
  all.insert(all.end(), add.outputs.begin(), add.outputs.end());
  const auto end = [](const HostSlice& s) {
    return s.size > kLargest - s.page_offset ? kLargest : s.page_offset + s.size;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (all[i].page == all[j].page && all[i].page_offset < end(all[j]) &&
          all[j].page_offset < end(all[i])) {
        return true;
      }
    }
  }
  return false;
}

TEST(HostCallReusesStorage, AgreesWithThePairwiseWalk) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::uint32_t> page(1, 2);
  std::uniform_int_distribution<std::uint64_t> offset(0, 40);
  std::uniform_int_distribution<std::uint64_t> size(0, 6);
  std::uniform_int_distribution<std::size_t> count(0, 5);
  std::size_t reusing = 0;
  for (int round = 0; round < 5000; ++round) {
    HostCall add = call({}, {});
    for (auto* slices : {&add.inputs, &add.outputs}) {
      for (std::size_t n = count(rng); n > 0; --n) {
        slices->push_back(slice(page(rng), offset(rng), 0, size(rng)));
      }
    }
    const bool expected = reuses_storage_pairwise(add);
    reusing += expected ? 1 : 0;
    ASSERT_EQ(host_call_reuses_storage(add), expected) << "round " << round;
  }
  // Both answers came up often enough to mean something.
  EXPECT_GT(reusing, 1000u);
  EXPECT_LT(reusing, 4000u);
}

}  // namespace
}  // namespace kiv::driver
