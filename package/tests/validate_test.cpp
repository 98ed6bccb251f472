/*
 * Checks which applications validate() accepts, the exact message for each broken rule, and which
 * rule is reported when two are broken. Each table case edits a fresh copy of one valid
 * application, and the loop at the end validates it and compares the outcome with the expected
 * message. Boundary cases come in pairs, one that just fits and one that is a byte too far. The
 * batch-end rule is also called directly, without an application around it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "kiv/package/application.hpp"
#include "kiv/testing/package_builder.hpp"

namespace kiv::package {
namespace {

// Two tiles (physical 3 and 7) with one 0x100-byte segment each, a page table and one call:
// valid as it stands; each case breaks or bends one rule.
Application base_application() {
  Application application;
  // Both tiles use the same address, which is no overlap: segments are compared only within one
  // tile.
  for (const std::uint32_t tile : {3u, 7u}) {
    application.tiles.push_back(
        TileImage{.physical_tile = tile,
                  .segments = {{.address = 0x4C000,
                                .memory_size = 0x100,
                                .data = testing::pattern_bytes(tile, 0x80)}}});
  }
  application.inputs.push_back(
      Binding{.name = "in", .slices = {{.tile = 3, .tile_address = 0x4C000, .size = 16}}});
  // An output without slices is valid; the naming cases need only its name.
  application.outputs.push_back(Binding{.name = "out"});
  // The call's five input slices fill offsets 0..40 of page 2 without gaps, and its one output
  // slice sits at 0x800. The batch cases depend on these counts, five and one.
  application.host_exchange =
      HostExchange{.command_page = 1,
                   .command_offset = 0,
                   .pages = {{.index = 1, .size = 0x1000}, {.index = 2, .size = 0x1000}},
                   .attach_order = {2, 1},
                   .calls = {HostCall{.name = "call",
                                      .inputs = {{.page = 2, .page_offset = 0, .size = 8},
                                                 {.page = 2, .page_offset = 8, .size = 8},
                                                 {.page = 2, .page_offset = 16, .size = 8},
                                                 {.page = 2, .page_offset = 24, .size = 8},
                                                 {.page = 2, .page_offset = 32, .size = 8}},
                                      .outputs = {{.page = 2, .page_offset = 0x800, .size = 8}}}}};
  return application;
}

struct Case {
  const char* name;
  std::function<void(Application&)> edit;
  std::string expected;  // empty: passes
};

// Replaces the whole list, so the base segment at 0x4C000 cannot overlap the segments a case
// brings.
void set_segments(Application& a, std::size_t tile, std::vector<Segment> segments) {
  a.tiles[tile].segments = std::move(segments);
}

TEST(Validate, RulesInOrderWithTheirMessages) {
  // A lambda without captures converts to this plain function pointer, which the cases below then
  // capture by value.
  HostCall& (*call)(Application&) = [](Application& a) -> HostCall& {
    return a.host_exchange.calls[0];
  };
  // Where a case breaks two rules, the expected message fixes which check runs first, so
  // reordering the checks in validate() fails here. Limits are exclusive ends: a 16-byte slice at
  // 0xE8000 - 16 ends on the window's end and passes, at 0xE8000 - 15 it ends one byte later and
  // fails. The command word takes 4 bytes, so 0x1000 - 4 is its last valid offset in a 0x1000-byte
  // page.
  const Case cases[] = {
      {"base package", [](Application&) {}, ""},
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"no tiles before bad writes",
       [](Application& a) {
         a.tiles.clear();
         a.device_config_writes = {{.offset = 2}};
       },
       "application has no tiles"},
      {"unaligned write", [](Application& a) { a.device_config_writes = {{.offset = 2}}; },
       "unaligned or duplicate device configuration write"},
      {"duplicate write",
       [](Application& a) {
         // Both offsets are aligned, so only the repetition can cause the error.
         a.device_config_writes = {{.offset = 0x100}, {.offset = 0x100, .value = 1}};
       },
       "unaligned or duplicate device configuration write"},
      {"writes before tiles",
       [](Application& a) {
         a.device_config_writes = {{.offset = 1}};
         a.tiles[1].physical_tile = 3;
       },
       "unaligned or duplicate device configuration write"},
      {"duplicate tile", [](Application& a) { a.tiles[1].physical_tile = 3; },
       "duplicate physical tile 3"},
      {"first tile's segments before the duplicate",
       [](Application& a) {
         // Tiles are checked one after the other, each with its segments: the bad address on the
         // first is reported before the second is found to repeat number 3.
         a.tiles[1].physical_tile = 3;
         a.tiles[0].segments[0].address = 0x1000;
       },
       "invalid segment on tile 3"},
      {"whole window",
       [](Application& a) { set_segments(a, 0, {{.address = 0x4C000, .memory_size = 0x9C000}}); },
       ""},
      {"one byte past the window",
       [](Application& a) { set_segments(a, 0, {{.address = 0x4C000, .memory_size = 0x9C001}}); },
       "invalid segment on tile 3"},
      {"below the window", [](Application& a) { a.tiles[1].segments[0].address = 0x4BFFF; },
       "invalid segment on tile 7"},
      {"address overflow",
       [](Application& a) { set_segments(a, 1, {{.address = 0xFFFFFF00, .memory_size = 0x200}}); },
       "segment address overflow"},
      {"empty segment at the window's end",
       [](Application& a) {
         // 0xE8000 is 0x4C000 + 0x9C000, the first address after the window. An empty segment may
         // stand there since it covers no byte.
         a.tiles[0].segments.push_back({.address = 0xE8000, .memory_size = 0});
       },
       ""},
      {"empty segment inside another",
       [](Application& a) {
         // The address lies inside the base segment 0x4C000..0x4C100, but a segment of size 0
         // overlaps nothing.
         a.tiles[0].segments.push_back({.address = 0x4C010, .memory_size = 0});
       },
       ""},
      {"data longer than memory",
       [](Application& a) {
         // Address and memory size are fine by themselves; the 16 data bytes in 8 bytes of memory
         // are the error.
         set_segments(
             a, 0, {{.address = 0x4C000, .memory_size = 8, .data = std::vector<std::uint8_t>(16)}});
       },
       "invalid segment on tile 3"},
      {"overlap",
       [](Application& a) {
         // Listed in descending order, while the message names the lower segment first, so the
         // comparison must work on address order and not on list order.
         set_segments(a, 0,
                      {{.address = 0x4C800, .memory_size = 0x1800},
                       {.address = 0x4C000, .memory_size = 0x1000}});
       },
       "overlapping segments on tile 3: 0x4c000..0x4d000 and 0x4c800..0x4e000"},
      {"touching segments",
       [](Application& a) {
         // The lower segment ends at 0x4C000 + 0x1000 = 0x4D000, exactly where the other begins;
         // the end is exclusive, so they share no byte.
         set_segments(a, 0,
                      {{.address = 0x4D000, .memory_size = 0x1000},
                       {.address = 0x4C000, .memory_size = 0x1000}});
       },
       ""},
      {"same start, sorted by end",
       [](Application& a) {
         // With equal starts the end decides the order in the message: 0x4D000 comes before
         // 0x4E000.
         set_segments(a, 1,
                      {{.address = 0x4C000, .memory_size = 0x2000},
                       {.address = 0x4C000, .memory_size = 0x1000}});
       },
       "overlapping segments on tile 7: 0x4c000..0x4d000 and 0x4c000..0x4e000"},
      {"output named like an input", [](Application& a) { a.outputs[0].name = "in"; },
       "empty or duplicate binding in"},
      {"empty name", [](Application& a) { a.weights.push_back(Binding{}); },
       "empty or duplicate binding "},
      {"slice of 2^32 bytes", [](Application& a) { a.inputs[0].slices[0].size = 1ull << 32; },
       "binding in slice is too large"},
      {"binding overflow", [](Application& a) { a.inputs[0].slices[0].tile_address = 0xFFFFFFF0; },
       "binding address overflow"},
      {"slice on a tile without image", [](Application& a) { a.inputs[0].slices[0].tile = 4; },
       "binding in references invalid tile memory"},
      {"slice past the window",
       [](Application& a) { a.inputs[0].slices[0].tile_address = 0xE8000 - 15; },
       "binding in references invalid tile memory"},
      {"slice ending at the window",
       [](Application& a) { a.inputs[0].slices[0].tile_address = 0xE8000 - 16; }, ""},
      {"two pages with one index",
       [](Application& a) {
         // Clearing the attach order leaves the repeated index as the only error. Otherwise its
         // entry 1 would name a page that is gone and give the same message.
         a.host_exchange.pages[0].index = 2;
         a.host_exchange.attach_order.clear();
       },
       "invalid host page table"},
      {"attach order names no page",
       [](Application& a) { a.host_exchange.attach_order.push_back(9); },
       "invalid host page table"},
      {"command page missing without calls",
       [](Application& a) {
         // The command page is checked only when there are calls: the same missing page 9 fails in
         // the next case, which keeps the call.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 9;
       },
       ""},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 9; },
       "invalid host startup protocol"},
      {"command word at the page's end",
       [](Application& a) { a.host_exchange.command_offset = 0x1000 - 4; }, ""},
      {"command word past the page",
       [](Application& a) { a.host_exchange.command_offset = 0x1000 - 3; },
       "invalid host startup protocol"},
      {"command word offset overflow",
       [](Application& a) { a.host_exchange.command_offset = ~0ull - 1; },
       "invalid host startup protocol"},
      {"no invocations", [call](Application& a) { call(a).invocations = 0; },
       "host call call has no invocations"},
      {"batch ends 2, 5",
       [call](Application& a) {
         // Each entry is the exclusive end of a batch, counted in slices: here slices 0..1 and
         // 2..4. The last entry must equal the slice count, 5.
         call(a).input_batch_ends = {2, 5};
       },
       ""},
      {"batch end 0",
       [call](Application& a) {
         // An end of 0 would make the first batch empty.
         call(a).input_batch_ends = {0, 5};
       },
       "host call call has invalid input batch boundary 0"},
      {"batch ends short",
       [call](Application& a) {
         // Both ends are in range and rising, but the fifth slice belongs to no batch.
         call(a).input_batch_ends = {2, 4};
       },
       "host call call input batches cover 4 of 5 slices"},
      {"repeated batch end",
       [call](Application& a) {
         // The second batch would be empty. The list also covers only 3 of 5 slices, yet the bad
         // boundary is what gets reported.
         call(a).input_batch_ends = {3, 3};
       },
       "host call call has invalid input batch boundary 3"},
      {"batch end past the slices", [call](Application& a) { call(a).input_batch_ends = {6}; },
       "host call call has invalid input batch boundary 6"},
      {"output batch ends",
       [call](Application& a) {
         // There is one output slice, so 1 is a valid end and 2 is past it.
         call(a).output_batch_ends = {1, 2};
       },
       "host call call has invalid output batch boundary 2"},
      {"batch ends on no slices",
       [call](Application& a) {
         // Without slices any boundary is out of range, even 1.
         call(a).outputs.clear();
         call(a).output_batch_ends = {1};
       },
       "host call call has invalid output batch boundary 1"},
      {"batch ends before slices",
       [call](Application& a) {
         // Breaks two rules: the boundaries are checked before the slices' pages.
         call(a).input_batch_ends = {9};
         call(a).inputs[0].page = 5;
       },
       "host call call has invalid input batch boundary 9"},
      {"missing page", [call](Application& a) { call(a).outputs[0].page = 5; },
       "host call call references missing page"},
      {"slice ending at the page's end",
       [call](Application& a) {
         // 0xFF8 + 8 = 0x1000, the page's size, so the slice just fits.
         call(a).outputs[0] = {.page = 1, .page_offset = 0xFF8, .size = 8};
       },
       ""},
      {"slice one byte past the page",
       [call](Application& a) {
         // 0xFF9 + 8 = 0x1001 is one byte too far. In the next case 8 + ~0ull would wrap to 7 in
         // 64 bits and look in range, so the bounds check must not rely on the plain sum.
         call(a).outputs[0] = {.page = 1, .page_offset = 0xFF9, .size = 8};
       },
       "host call call exceeds page bounds"},
      {"slice sum overflow",
       [call](Application& a) { call(a).inputs[0] = {.page = 1, .page_offset = 8, .size = ~0ull}; },
       "host call call exceeds page bounds"},
      {"unchecked fields",
       [](Application& a) {
         // None of these is rejected: an entry point of 1, all flag bits set, an attach order that
         // repeats page 1 and leaves out page 2, and a default entry point.
         a.tiles[0].entry_point = 1;
         a.tiles[0].segments[0].flags = 0xFFFFFFFF;
         a.host_exchange.attach_order = {1, 1};
         a.entry_points.push_back({});
       },
       ""},
  };
  for (const Case& c : cases) {
    Application application = base_application();
    c.edit(application);
    // Copied after the edit, so the comparison below shows that validate() itself changes nothing,
    // whether it passes or fails.
    const Application before = application;
    const auto result = application.validate();
    EXPECT_EQ(application, before) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << fmt::format("{:?}", result.error());
    } else {
      // ASSERT leaves the test here, since error() may not be read from a successful result; later
      // cases then do not run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), PackageError::invalid(c.expected))
          << c.name << ": " << fmt::format("{:?}", result.error());
    }
  }
}

TEST(ValidateHostBatchEnds, EmptyListPassesWhateverTheSliceCount) {
  const HostCall call{.name = "c"};
  EXPECT_TRUE(validate_host_batch_ends(call, "input", {}, 0));
  EXPECT_TRUE(validate_host_batch_ends(call, "output", {}, 7));
  // 7 is a valid end that already covers all the slices, so the error must name the 8 after it.
  const auto result = validate_host_batch_ends(call, "output", {7, 8}, 7);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().invalid_message(), "host call c has invalid output batch boundary 8");
}

}  // namespace
}  // namespace kiv::package
