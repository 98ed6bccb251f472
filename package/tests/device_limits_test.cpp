// device_limit_problems over packages that pass every package rule but that a device cannot
// load or run: each case goes through the package file format and Application::read first.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/package/application.hpp"
#include "kiv/package/device_limits.hpp"
#include "kiv/testing/package_builder.hpp"

namespace kiv::package {
namespace {

using Strings = std::vector<std::string>;

constexpr std::uint64_t kLargestU64 = std::numeric_limits<std::uint64_t>::max();
// The messages expected below give its value: 0xe7bb0 - 0x4c010 is 637856 bytes, or 643 frames of
// 992 bytes.
constexpr std::uint32_t kLargestImage = kMaximumTileFrames * kFramePayloadBytes;

// 64 tiles at the image base, two attached pages, one call and a write to the last register:
// it can run as it stands; each case bends one limit.
Application runnable_application() {
  Application application = testing::tiles_application(64, kImageBaseAddress, 64);
  // The attach order differs from the order of the page table, and the call's output starts at
  // offset 16 of page 2, right where its input ends.
  application.host_exchange =
      HostExchange{.startup_mark = 1,
                   .command_page = 1,
                   .command_offset = 0,
                   .pages = {{.index = 1, .size = 0x1000}, {.index = 2, .size = 0x2000}},
                   .attach_order = {2, 1},
                   .calls = {HostCall{
                       .name = "call",
                       .phases = 1,
                       .inputs = {{.page = 2, .page_offset = 0, .file_offset = 0, .size = 16}},
                       .outputs = {{.page = 2, .page_offset = 16, .file_offset = 0, .size = 16}}}}};
  // The register at 0x7FFFC ends at 0x80000, the first offset that a case below expects to be
  // refused.
  application.device_config_writes = {{.offset = 0x7FFFC, .value = 1}};
  return application;
}

// The package as a device user gets it: written, read back and validated.
Application through_the_file(const Application& application) {
  const std::vector<std::uint8_t> bytes = testing::package_bytes(application);
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  auto read = Application::read(stream);
  // The error is read only when the expectation fails, since gtest evaluates the streamed text on
  // that path alone.
  EXPECT_TRUE(read.has_value()) << read.error().display();
  // After a failed read the test goes on with an empty application, so the comparison in the
  // caller reports a mismatch as well.
  return read ? std::move(*read) : Application{};
}

// `edit` changes a fresh runnable application, and `expected` lists the problems in the order they
// must be reported; an empty list means none.
struct Case {
  const char* name;
  std::function<void(Application&)> edit;
  Strings expected;
};

// Finds the page by its index, not by its position in the table; an unknown index changes nothing.
void set_page_size(Application& a, std::uint32_t index, std::uint64_t size) {
  for (HostPage& page : a.host_exchange.pages) {
    if (page.index == index) page.size = size;
  }
}

TEST(DeviceLimits, EveryProblemOfAPackageThatValidates) {
  // Some(...) is in decimal: 311296 is 0x4C000, 16 bytes below the base. Two cases share this
  // text, because an empty segment also counts towards where a tile begins.
  const std::string base_refused =
      "tile 5 begins at Some(311296), not secondary-loader address 0x4c010";
  // Many cases come in pairs, the last accepted value and one beyond it. For tile counts, 2048
  // passes, while 2112 is refused although it is 33 times 64. One byte over kLargestImage already
  // needs a 644th frame. The slices hold 16 bytes, so an output offset of 2^64 - 17 ends at 2^64 -
  // 1 and passes, while 2^64 - 16 ends at 2^64 and is refused.
  const Case cases[] = {
      {"runnable as built", [](Application&) {}, {}},
      {"2048 tiles",
       [](Application& a) { a = testing::tiles_application(2048, kImageBaseAddress, 16); },
       {}},
      {"65 tiles",
       [](Application& a) {
         // The package rules refuse a repeated physical tile, so the extra one is the last of a
         // 65-tile application, not a copy of a tile already there.
         a.tiles.push_back(testing::tiles_application(65, 0x4C010, 8).tiles[64]);
       },
       {"tile count is not complete loader batches"}},
      {"2112 tiles",
       [](Application& a) { a = testing::tiles_application(2112, kImageBaseAddress, 16); },
       {"tile count is not complete loader batches"}},
      {"a tile below the image base",
       [](Application& a) { a.tiles[5].segments[0].address = 0x4C000; },
       {base_refused}},
      {"an empty segment below the image base",
       [](Application& a) { a.tiles[5].segments.push_back({.address = 0x4C000}); },
       {base_refused}},
      {"a tile above the image base",
       [](Application& a) { a.tiles[5].segments[0].address = 0x4C014; },
       {"tile 5 begins at Some(311316), not secondary-loader address 0x4c010"}},
      {"a tile without segments",
       [](Application& a) { a.tiles[5].segments.clear(); },
       {"tile 5 begins at None, not secondary-loader address 0x4c010"}},
      {"the largest image",
       [](Application& a) { a.tiles[5].segments[0].memory_size = kLargestImage; },
       {}},
      {"an image one byte longer",
       [](Application& a) { a.tiles[5].segments[0].memory_size = kLargestImage + 1; },
       {"tile 5 application image needs 644 frames, but the secondary loader accepts at most "
        "643; image ends beyond 0xe7bb0"}},
      {"the largest start-up mark",
       [](Application& a) { a.host_exchange.startup_mark = 0xFFFF; },
       {}},
      {"a start-up mark above 16 bits",
       [](Application& a) { a.host_exchange.startup_mark = 0x10000; },
       {"startup mark 65536 exceeds the largest HSP mark 65535"}},
      {"a configuration write past the window",
       [](Application& a) { a.device_config_writes.push_back({.offset = 0x80000}); },
       {"device configuration write at 0x80000 lies outside the configuration window"}},
      {"the largest host page",
       [](Application& a) { set_page_size(a, 2, kMaxHostBufferBytes); },
       {}},
      {"a host page of 4 GiB",
       [](Application& a) { set_page_size(a, 2, 0x100000000); },
       {"host page 2 is too large"}},
      {"a host page of 2^40 bytes",
       [](Application& a) { set_page_size(a, 2, 1ULL << 40); },
       {"host page 2 is too large"}},
      {"a host page of 2^64 - 1 bytes",
       [](Application& a) { set_page_size(a, 2, kLargestU64); },
       {"host page 2 is too large"}},
      {"pages whose sizes overflow the arena",
       [](Application& a) {
         // The two sizes add up to 2^64, which is 0 in 64 bits, so a wrapped total would hide
         // them; each page must be reported by itself.
         set_page_size(a, 1, 1ULL << 63);
         set_page_size(a, 2, 1ULL << 63);
       },
       {"host page 1 is too large", "host page 2 is too large"}},
      {"a large page that is never attached",
       [](Application& a) { a.host_exchange.pages.push_back({.index = 9, .size = 1ULL << 40}); },
       {"host page 9 is too large"}},
      {"an empty page in the attach order",
       [](Application& a) {
         // An empty page passes the package rules. Attaching it is what makes the problem, as the
         // next case shows by leaving it out of the order.
         a.host_exchange.pages.push_back({.index = 3, .size = 0});
         a.host_exchange.attach_order.push_back(3);
       },
       {"host page 3 in attach order is empty"}},
      {"an empty page that is never attached",
       [](Application& a) { a.host_exchange.pages.push_back({.index = 3, .size = 0}); },
       {}},
      {"a page attached three times",
       [](Application& a) {
         // Page 2 is listed three times but must be reported once.
         a.host_exchange.attach_order = {2, 1, 2, 2};
       },
       {"host page 2 appears twice in attach order"}},
      {"an input slice ending beyond 64 bits",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].file_offset = kLargestU64; },
       {"host call call: input slice 0 lies outside the input image"}},
      {"an output slice ending beyond 64 bits",
       [](Application& a) { a.host_exchange.calls[0].outputs[0].file_offset = kLargestU64 - 15; },
       {"host call call: output slice 0 lies outside the output image"}},
      {"an output slice ending at 2^64 - 1",
       [](Application& a) { a.host_exchange.calls[0].outputs[0].file_offset = kLargestU64 - 16; },
       {}},
      {"every problem, in the order a load and a session meet them",
       [](Application& a) {
         // The edits run in the reverse of the expected order, so the order of the report must
         // come from the check and not from the order of the changes.
         a.host_exchange.calls[0].inputs[0].file_offset = kLargestU64;
         a.host_exchange.attach_order.push_back(1);
         set_page_size(a, 2, 1ULL << 40);
         // Aligned to 4 bytes, so it still passes the package rules.
         a.device_config_writes.push_back({.offset = 0xFFFFFFF0});
         a.host_exchange.startup_mark = 0xFFFFFFFF;
         a.tiles[9].segments[0].address = 0xE0000;
         // Exactly one frame of 992 bytes too many, which makes 644.
         a.tiles[3].segments[0].memory_size = kLargestImage + 992;
         // Leaves 63 tiles, with the edited tiles 3 and 9 still among them.
         a.tiles.pop_back();
       },
       {"tile count is not complete loader batches",
        "tile 3 application image needs 644 frames, but the secondary loader accepts at most "
        "643; image ends beyond 0xe7bb0",
        "tile 9 begins at Some(917504), not secondary-loader address 0x4c010",
        "startup mark 4294967295 exceeds the largest HSP mark 65535",
        "device configuration write at 0xfffffff0 lies outside the configuration window",
        "host page 2 is too large", "host page 1 appears twice in attach order",
        "host call call: input slice 0 lies outside the input image"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no edit carries over to the next.
    Application application = runnable_application();
    c.edit(application);
    EXPECT_EQ(device_limit_problems(through_the_file(application)), c.expected);
  }
}

// The check relies on no package rule: a model that breaks them is told only the device's
// problems, with sums that would wrap in 32 bits taken whole.
TEST(DeviceLimits, AModelThatBreaksThePackageRulesIsCheckedAsItIs) {
  // Handed straight to the check, because reading this model back from a file would fail on the
  // package rules.
  Application application = runnable_application();
  // Ends at 0x100000100. Less the base 0x4c010 that is 4294656240 bytes, or 4329291 frames of 992
  // bytes rounded up; a 32-bit sum would wrap to 0x100 and hide the problem.
  application.tiles[0].segments.push_back({.address = 0xFFFFFF00, .memory_size = 0x200});
  // No page 77 exists. That breaks a package rule, not a device limit, so the expected list does
  // not mention it.
  application.host_exchange.attach_order.push_back(77);
  // Makes sure the model really breaks the package rules; otherwise the comparison below would
  // prove nothing about them.
  ASSERT_FALSE(application.validate().has_value());
  EXPECT_EQ(device_limit_problems(application),
            (Strings{"tile 0 application image needs 4329291 frames, but the secondary loader "
                     "accepts at most 643; image ends beyond 0xe7bb0"}));
  // With no tiles at all, the count is the one problem reported.
  EXPECT_EQ(device_limit_problems(Application{}),
            (Strings{"tile count is not complete loader batches"}));
}

}  // namespace
}  // namespace kiv::package
