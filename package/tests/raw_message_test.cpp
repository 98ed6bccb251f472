// Messages assembled word by word from the published encoding rather than through the
// generated code: they show the schema places each field where the format says, that structs
// of other sizes read with defaults, and that crafted messages fail in bounded memory.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "kiv/package/application.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "read_both.hpp"

namespace kiv::package {
namespace {

using test::read_both;

// One single-segment message under construction. Word 0 is the root pointer.
class RawMessage {
 public:
  RawMessage() : words_(1, 0) {}

  // Appends `count` zero words and returns the index of the first.
  std::size_t allocate(std::size_t count) {
    const std::size_t at = words_.size();
    words_.resize(at + count, 0);
    return at;
  }
  std::uint64_t& operator[](std::size_t index) { return words_[index]; }

  // Pointer encodings; `slot` is the word holding the pointer, `target` the first word of
  // the object (for composite lists, its tag).
  void struct_pointer(std::size_t slot, std::size_t target, std::uint16_t data_words,
                      std::uint16_t pointers) {
    words_[slot] =
        offset_bits(slot, target) | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
  }
  void list_pointer(std::size_t slot, std::size_t target, std::uint64_t element_size,
                    std::uint64_t count) {
    words_[slot] = offset_bits(slot, target) | 1 | element_size << 32 | count << 35;
  }
  // A composite list of `count` structs of the given size; returns the first element's word.
  std::size_t struct_list(std::size_t slot, std::size_t count, std::uint16_t data_words,
                          std::uint16_t pointers) {
    const std::size_t element_words = data_words + pointers;
    const std::size_t tag = allocate(1 + count * element_words);
    list_pointer(slot, tag, 7, count * element_words);
    words_[tag] = count << 2 | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
    return tag + 1;
  }
  void text(std::size_t slot, std::string_view value) { bytes(slot, value, true); }
  void data(std::size_t slot, std::string_view value) { bytes(slot, value, false); }
  void u32_list(std::size_t slot, std::initializer_list<std::uint32_t> values) {
    const std::size_t at = allocate((values.size() + 1) / 2);
    list_pointer(slot, at, 4, values.size());
    if (values.size() != 0) std::memcpy(&words_[at], std::data(values), values.size() * 4);
  }

  std::vector<std::uint8_t> file() const {
    std::vector<std::uint8_t> out(8 + words_.size() * 8);
    const std::uint32_t table[2] = {0, static_cast<std::uint32_t>(words_.size())};
    std::memcpy(out.data(), table, 8);
    std::memcpy(out.data() + 8, words_.data(), words_.size() * 8);
    return out;
  }

 private:
  static std::uint64_t offset_bits(std::size_t slot, std::size_t target) {
    const auto offset = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(slot) - 1;
    return static_cast<std::uint64_t>(offset << 2) & 0xFFFFFFFFu;
  }
  void bytes(std::size_t slot, std::string_view value, bool nul) {
    const std::size_t length = value.size() + (nul ? 1 : 0);
    const std::size_t at = allocate((length + 7) / 8);
    list_pointer(slot, at, 2, length);
    std::memcpy(&words_[at], value.data(), value.size());
  }

  std::vector<std::uint64_t> words_;
};

std::uint64_t pack(std::uint32_t low, std::uint32_t high) {
  return std::uint64_t{low} | std::uint64_t{high} << 32;
}

// Root with the required header; returns the root struct's first word. `pointers` lets
// older writers' roots (fewer pointers) be built.
std::size_t add_root(RawMessage& m, std::uint16_t data_words = 2, std::uint16_t pointers = 9) {
  const std::size_t root = m.allocate(data_words + pointers);
  m.struct_pointer(0, root, data_words, pointers);
  m[root] = pack(3, 0x4C000);
  if (data_words > 1) m[root + 1] = pack(0x9C000, 0);
  m.text(root + data_words + 1, "kiv21");
  return root;
}

TEST(RawMessage, EveryFieldAtItsPublishedPosition) {
  RawMessage m;
  const std::size_t root = add_root(m);
  const std::size_t p = root + 2;  // the root's pointer section
  m.text(p + 0, "raw 1.0");

  const std::size_t tile = m.struct_list(p + 2, 1, 2, 1);
  m[tile] = pack(5, 0x4C100);            // physical_tile, entry_point
  m[tile + 1] = pack(0x4C200, 0x4C300);  // command_address, diagnostic_address
  const std::size_t segment = m.struct_list(tile + 2, 1, 2, 1);
  m[segment] = pack(0x4C000, 16);  // address, memory_size
  m[segment + 1] = pack(9, 0);     // flags
  m.data(segment + 2, "abcd");

  const std::size_t input = m.struct_list(p + 3, 1, 0, 4);
  m.text(input, "x");
  m.text(input + 1, "f32");
  m.u32_list(input + 2, {2, 3, 4});
  const std::size_t slice = m.struct_list(input + 3, 1, 3, 0);
  m[slice] = pack(5, 0x4C010);
  m[slice + 1] = 0x1122334455ull;
  m[slice + 2] = 12;

  const std::size_t exchange = m.allocate(5);
  m.struct_pointer(p + 6, exchange, 2, 3);
  m[exchange] = pack(1, 2);  // startup_mark, command_page
  m[exchange + 1] = 0x20;    // command_offset
  const std::size_t page = m.struct_list(exchange + 2, 1, 2, 0);
  m[page] = pack(2, 0xFFFF);  // index, padding that must be ignored
  m[page + 1] = 4096;
  m.u32_list(exchange + 3, {2});
  const std::size_t call = m.struct_list(exchange + 4, 1, 2, 5);
  m[call] = pack(0x77, 3);       // command, phases
  m[call + 1] = pack(1 ^ 4, 0);  // invocations 4, stored exclusive-ored with its default 1
  m.text(call + 2, "graph");
  const std::size_t in = m.struct_list(call + 3, 2, 4, 0);
  m[in] = pack(2, 0);
  m[in + 1] = 0x40;
  m[in + 2] = 0;
  m[in + 3] = 8;
  m[in + 4] = pack(2, 0);
  m[in + 5] = 0x48;
  m[in + 6] = 8;
  m[in + 7] = 8;
  m.u32_list(call + 5, {1, 2});
  m.u32_list(call + 6, {});

  const std::size_t entry = m.struct_list(p + 7, 1, 1, 1);
  m[entry] = pack(11, 22);
  m.text(entry + 1, "main");
  const std::size_t write = m.struct_list(p + 8, 1, 1, 0);
  m[write] = pack(0x200, 0xCAFE);

  const auto application = read_both(m.file());
  ASSERT_TRUE(application) << fmt::format("{:?}", application.error());

  Application expected;
  expected.compiler_version = "raw 1.0";
  expected.tiles = {TileImage{
      .physical_tile = 5,
      .entry_point = 0x4C100,
      .command_address = 0x4C200,
      .diagnostic_address = 0x4C300,
      .segments = {
          {.address = 0x4C000, .memory_size = 16, .data = {'a', 'b', 'c', 'd'}, .flags = 9}}}};
  expected.inputs = {Binding{
      .name = "x",
      .dtype = "f32",
      .shape = {2, 3, 4},
      .slices = {
          {.tile = 5, .tile_address = 0x4C010, .file_offset = 0x1122334455ull, .size = 12}}}};
  expected.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 2,
      .command_offset = 0x20,
      .pages = {{.index = 2, .size = 4096}},
      .attach_order = {2},
      .calls = {HostCall{.name = "graph",
                         .command = 0x77,
                         .phases = 3,
                         .inputs = {{.page = 2, .page_offset = 0x40, .file_offset = 0, .size = 8},
                                    {.page = 2, .page_offset = 0x48, .file_offset = 8, .size = 8}},
                         .outputs = {},
                         .invocations = 4,
                         .input_batch_ends = {1, 2},
                         .output_batch_ends = {}}}};
  expected.entry_points = {{.name = "main", .command = 11, .external_syncs = 22}};
  expected.device_config_writes = {{.offset = 0x200, .value = 0xCAFE}};
  EXPECT_EQ(*application, expected);
}

TEST(RawMessage, StructsOfOtherSizesReadWithDefaults) {
  RawMessage m;
  // An older root without entry points and configuration writes.
  const std::size_t root = add_root(m, 2, 7);
  // A smaller tile (one data word: no command or diagnostic address) and a larger segment
  // (an extra data word and an extra pointer that this reader does not know).
  const std::size_t tile = m.struct_list(root + 2 + 2, 1, 1, 1);
  m[tile] = pack(3, 0x4C000);
  const std::size_t segment = m.struct_list(tile + 1, 1, 3, 2);
  m[segment] = pack(0x4C000, 4);
  m[segment + 1] = pack(6, 0xAAAA);
  m[segment + 2] = 0xFFFFFFFFFFFFFFFFull;
  m.data(segment + 3, "wxyz");
  m.text(segment + 4, "from the future");
  // A host call with no data section at all: command, phases 0 and invocations 1.
  const std::size_t exchange = m.allocate(5);
  m.struct_pointer(root + 2 + 6, exchange, 2, 3);
  const std::size_t call = m.struct_list(exchange + 4, 1, 0, 1);
  m.text(call, "old");
  const std::size_t page = m.struct_list(exchange + 2, 1, 2, 0);
  m[page + 1] = 64;

  const auto application = read_both(m.file());
  ASSERT_TRUE(application) << fmt::format("{:?}", application.error());
  ASSERT_EQ(application->tiles.size(), 1u);
  const TileImage& read_tile = application->tiles[0];
  EXPECT_EQ(read_tile.physical_tile, 3u);
  EXPECT_EQ(read_tile.entry_point, 0x4C000u);
  EXPECT_EQ(read_tile.command_address, 0u);
  EXPECT_EQ(read_tile.diagnostic_address, 0u);
  EXPECT_EQ(
      read_tile.segments.at(0),
      (Segment{.address = 0x4C000, .memory_size = 4, .data = {'w', 'x', 'y', 'z'}, .flags = 6}));
  ASSERT_EQ(application->host_exchange.calls.size(), 1u);
  const HostCall& read_call = application->host_exchange.calls[0];
  EXPECT_EQ(read_call.name, "old");
  EXPECT_EQ(read_call.command, 0u);
  EXPECT_EQ(read_call.phases, 0u);
  EXPECT_EQ(read_call.invocations, 1u);
  EXPECT_TRUE(application->entry_points.empty());
  EXPECT_TRUE(application->device_config_writes.empty());
}

TEST(RawMessage, MalformedPointersAreCapnp) {
  RawMessage m;
  const std::size_t root = add_root(m);
  m[root + 2 + 2] = 0x0000000100000000ull | 0xFFF0;  // tiles: a struct pointer far outside
  const auto result = read_both(m.file());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<PackageError::Capnp>()) << fmt::format("{:?}", result.error());
}

// Many segment structs whose data pointers all name one 1 MiB blob: a 4 MiB file that would
// copy out 96 GiB if the reader followed every pointer.
TEST(RawMessage, ManyPointersToOneBlobFailAtOnce) {
  constexpr std::size_t kSegments = 96 * 1024;
  constexpr std::size_t kBlobBytes = 1 << 20;
  RawMessage m;
  const std::size_t root = add_root(m);
  const std::size_t tile = m.struct_list(root + 2 + 2, 1, 2, 1);
  const std::size_t segment = m.struct_list(tile + 2, kSegments, 2, 1);
  const std::size_t blob = m.allocate(kBlobBytes / 8);
  for (std::size_t i = 0; i < kSegments; ++i) {
    const std::size_t at = segment + 3 * i;
    m[at] = pack(0x4C000, kBlobBytes);
    m.list_pointer(at + 2, blob, 2, kBlobBytes);
  }
  const auto result = read_both(m.file());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<PackageError::Capnp>()) << fmt::format("{:?}", result.error());
}

// A file of a few words whose tile list claims half a billion empty structs.
TEST(RawMessage, HugeListOfEmptyStructsFailsAtOnce) {
  RawMessage m;
  const std::size_t root = add_root(m);
  const std::size_t tag = m.allocate(1);
  m.list_pointer(root + 2 + 2, tag, 7, 0);
  m[tag] = std::uint64_t{(1u << 29) - 1} << 2;  // element count; zero data and pointer words
  const auto bytes = m.file();
  ASSERT_LT(bytes.size(), 256u);
  const auto result = read_both(bytes);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<PackageError::Capnp>()) << fmt::format("{:?}", result.error());
}

}  // namespace
}  // namespace kiv::package
