// The host data functions as tables: a call resolved into the arena, slice layout, poisoning
// and batches, and the refusal of tables that do not fit the arena, the input or the output
// image before any byte moves.
#include "host_data.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_device_fixture.hpp"
#include "kiv/testing/package_builder.hpp"
#include "resolved_call.hpp"

namespace kiv::driver {
namespace {

using kiv::testing::host_call;
using kiv::testing::slice;
using package::HostCall;
using package::HostSlice;
using testing::invalid;
using testing::outcome;

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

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

// The command word in the last 4 bytes of page 1.
package::HostExchange protocol() {
  package::HostExchange exchange;
  exchange.command_page = 1;
  exchange.command_offset = 12;
  return exchange;
}

// `add` resolved in the 48-byte arena for an input image of `input_size` bytes.
std::expected<ResolvedCall, DriverError> resolve(const HostCall& add, std::size_t input_size,
                                                 const HostPageMap& pages = kPages) {
  return resolve_host_call(pages, 48, protocol(), add, input_size);
}

// The same, for a call whose tables fit; a refusal fails the test.
ResolvedCall resolved(const HostCall& add, std::size_t input_size) {
  auto call = resolve(add, input_size);
  if (!call) throw std::runtime_error(call.error().debug());
  return std::move(*call);
}

TEST(ResolveHostCall, PlacesEachSliceAndTheCommandWordInTheArena) {
  const HostCall add =
      host_call({slice(1, 0, 0, 4), slice(2, 4, 8, 4)}, {slice(1, 2, 0, 3), slice(2, 15, 3, 1)});
  const ResolvedCall call = resolved(add, 12);
  EXPECT_EQ(call.call, add);
  EXPECT_EQ(call.inputs, (std::vector<SlicePlacement>{{0, 0, 4}, {36, 8, 4}}));
  EXPECT_EQ(call.outputs, (std::vector<SlicePlacement>{{2, 0, 3}, {47, 3, 1}}));
  EXPECT_EQ(call.output_length, 4u);
  EXPECT_EQ(call.command_offset, 12u);
}

TEST(CopyInput, PlacesEachSliceAndLeavesTheRestAlone) {
  GuardedArena arena(48);
  const std::vector<std::uint8_t> input = counting(12);
  copy_input(arena.arena(), resolved(host_call({slice(1, 0, 0, 4), slice(2, 4, 8, 4)}, {}), 12),
             input);

  std::vector<std::uint8_t> expected(48, 0);
  std::copy_n(input.begin(), 4, expected.begin());           // input 0..3 at page 1 byte 0
  std::copy_n(input.begin() + 8, 4, expected.begin() + 36);  // input 8..11 at page 2 byte 4
  EXPECT_EQ(arena.contents(), expected);                     // input bytes 4 to 7 are never copied
  EXPECT_TRUE(arena.guards_intact());
}

TEST(ResolveHostCall, RefusesAnyOtherInputLength) {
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
    EXPECT_EQ(outcome(resolve(host_call(c.inputs, {}), c.input_size)), invalid(c.message));
  }
  EXPECT_EQ(outcome(resolve(host_call({}, {}), 0)), "ok");
}

TEST(PoisonOutput, FillsExactlyTheOutputSlices) {
  GuardedArena arena(48);
  std::ranges::fill(arena.arena(), 0x11);
  poison_output(
      arena.arena(),
      resolved(host_call({slice(1, 0, 0, 16)}, {slice(1, 2, 0, 3), slice(2, 15, 3, 1)}), 16));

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
    const auto image = copy_output(contents, resolved(host_call({}, c.outputs), 0));
    ASSERT_TRUE(image.has_value()) << image.error().debug();
    EXPECT_EQ(*image, c.image);
  }
}

TEST(UncoveredOutput, GivesTheBytesNoSliceWritesInImageOrder) {
  struct Case {
    std::vector<HostSlice> outputs;
    std::vector<ImageRange> gaps;
  };
  const Case cases[] = {
      {{}, {}},
      {{slice(1, 0, 0, 8)}, {}},
      {{slice(2, 0, 6, 2), slice(1, 0, 0, 2)}, {{2, 4}}},
      // Overlapping and nested slices, a gap before the first and after the last.
      {{slice(1, 0, 2, 4), slice(1, 0, 3, 1), slice(2, 0, 5, 2), slice(2, 0, 9, 1)},
       {{0, 2}, {7, 2}}},
      // An empty slice past the others makes the image longer.
      {{slice(1, 0, 0, 1), slice(1, 3, 4, 0)}, {{1, 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uncovered_output(resolved(host_call({}, c.outputs), 0)), c.gaps);
  }
}

TEST(CaptureOutputSlice, CopiesOneSliceIntoTheImage) {
  const std::vector<std::uint8_t> contents = counting(48);
  const ResolvedCall add = resolved(host_call({}, {slice(1, 0, 0, 2), slice(2, 2, 4, 2)}), 0);
  std::vector<std::uint8_t> image(6, 0);
  capture_output_slice(contents, add.outputs[1], image);
  EXPECT_EQ(image, (std::vector<std::uint8_t>{0, 0, 0, 0, 35, 36}));
  capture_output_slice(contents, add.outputs[0], image);
  EXPECT_EQ(image, (std::vector<std::uint8_t>{1, 2, 0, 0, 35, 36}));
}

TEST(CopyInputSlice, CopiesOneSliceWithoutALengthTest) {
  GuardedArena arena(48);
  const ResolvedCall add = resolved(host_call({slice(1, 0, 0, 4), slice(2, 8, 4, 2)}, {}), 6);
  // Longer than the slices need: single slices are not held to the call's input length.
  copy_input_slice(arena.arena(), add.inputs[1], counting(9));
  std::vector<std::uint8_t> expected(48, 0);
  expected[40] = 5;
  expected[41] = 6;
  EXPECT_EQ(arena.contents(), expected);
}

// Tables that did not pass package validation: refused when the call is resolved, before any
// function moves a byte of it.
struct RefusalCase {
  const char* what;
  HostPageMap pages;
  std::vector<HostSlice> slices;
  std::size_t image_size;  // of the input
  std::string message;
};

// Page 3 claims bytes 40 to 55 of a 48-byte arena.
const HostPageMap kPastArena = {{1, {0, 16}}, {3, {40, 16}}};

TEST(ResolveHostCall, RefusesInputSlicesThatDoNotFit) {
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
    EXPECT_EQ(outcome(resolve(host_call(c.slices, {}), c.image_size, c.pages)), invalid(c.message));
  }
}

TEST(ResolveHostCall, RefusesOutputSlicesThatDoNotFit) {
  const RefusalCase cases[] = {
      {"missing page", kPages, {slice(7, 0, 0, 1)}, 0, "missing output page"},
      {"past its page",
       kPages,
       {slice(1, 16, 0, 1)},
       0,
       "host call add: output slice 0 lies outside page 1"},
      {"page past the arena",
       kPastArena,
       {slice(1, 0, 0, 4), slice(3, 0, 4, 4)},
       0,
       "host call add: page 3 lies outside the host page arena"},
      {"image end wraps",
       kPages,
       {slice(1, 0, 2, 1), slice(1, 0, kLargest, 1)},
       0,
       "host call add: output slice 1 lies outside the output image"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(resolve(host_call({}, c.slices), c.image_size, c.pages)), invalid(c.message));
  }
}

// Single slices move between the arena and images whose lengths the call was resolved for: an
// input image too short for a slice is refused whole, and each slice lies inside its image.
TEST(ResolveHostCall, SingleSlicesStayInsideTheirImages) {
  const HostCall add = host_call({slice(1, 0, 2, 4)}, {slice(1, 0, 2, 4)});
  EXPECT_EQ(outcome(resolve(add, 5)), invalid("add expects 6 bytes"));
  const ResolvedCall resolved_add = resolved(add, 6);
  EXPECT_EQ(resolved_add.output_length, 6u);
  for (const SlicePlacement& placement : {resolved_add.inputs[0], resolved_add.outputs[0]}) {
    EXPECT_LE(placement.image_offset + placement.size, 6u);
  }
}

TEST(CopyOutput, AnImageLargerThanMemoryIsAnError) {
  GuardedArena arena(48);
  const ResolvedCall add = resolved(host_call({}, {slice(1, 0, std::uint64_t{1} << 63, 1)}), 0);
  EXPECT_EQ(outcome(copy_output(arena.arena(), add)),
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

}  // namespace
}  // namespace kiv::driver
