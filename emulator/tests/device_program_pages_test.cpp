// The geometry of a call's slices, as tables of cases.
#include "device_program_pages.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kiv::emulator {
namespace {

// file_offset stays 0 because these cases differ only in page, page offset and size.
ProgramSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size) {
  return ProgramSlice{.page = page, .page_offset = page_offset, .file_offset = 0, .size = size};
}

TEST(DeviceProgramPages, SlicesShareStorageWhenTheirBytesOverlap) {
  struct Case {
    const char* name;
    std::vector<ProgramSlice> inputs;
    std::vector<ProgramSlice> outputs;
    bool shared;
  };
  // Slices are half-open ranges of one page, so [0, 16) and [16, 32) are apart. An empty slice
  // counts as shared only strictly inside another: at 8 it does, at 0 or 16 it does not.
  const Case cases[] = {
      {"apart", {slice(0, 0, 16)}, {slice(0, 16, 16)}, false},
      {"overlapping", {slice(0, 0, 16)}, {slice(0, 8, 16)}, true},
      {"same start", {slice(0, 0, 16)}, {slice(0, 0, 4)}, true},
      {"same bytes of other pages", {slice(0, 0, 16)}, {slice(1, 0, 16)}, false},
      {"two inputs overlapping", {slice(2, 0, 8), slice(2, 4, 8)}, {}, true},
      {"empty inside another", {slice(0, 0, 16)}, {slice(0, 8, 0)}, true},
      {"empty at another's start", {slice(0, 0, 16)}, {slice(0, 0, 0)}, false},
      {"empty at another's end", {slice(0, 0, 16)}, {slice(0, 16, 0)}, false},
      {"none", {}, {}, false},
  };
  for (const Case& c : cases) {
    ProgramCall call;
    call.inputs = c.inputs;
    call.outputs = c.outputs;
    EXPECT_EQ(shares_storage(call), c.shared) << c.name;
  }
}

TEST(DeviceProgramPages, SlicesMoveInBatchesFromEndToEnd) {
  using Batches = std::vector<std::pair<std::size_t, std::size_t>>;
  // All cases split 3 slices. Without ends each slice is a batch of its own; with ends {1, 3} the
  // batches are [0, 1) and [1, 3).
  const std::pair<std::vector<std::uint32_t>, Batches> cases[] = {
      {{}, {{0, 1}, {1, 2}, {2, 3}}},
      {{3}, {{0, 3}}},
      {{1, 3}, {{0, 1}, {1, 3}}},
  };
  for (const auto& [ends, expected] : cases) {
    Batches batches;
    for (const SliceBatch& batch : slice_batches(ends, 3))
      batches.emplace_back(batch.begin, batch.end);
    EXPECT_EQ(batches, expected);
  }
}

TEST(DeviceProgramPages, TheImageEndsWhereItsFurthestSliceEnds) {
  EXPECT_EQ(image_length({}), 0u);
  // The furthest slice comes first and leaves a gap at 16 to 31, so neither the last slice's end
  // (16) nor the sum of sizes (24) would pass: 32 + 8 = 40.
  EXPECT_EQ(image_length({{.file_offset = 32, .size = 8}, {.file_offset = 0, .size = 16}}), 40u);
}

}  // namespace
}  // namespace kiv::emulator
