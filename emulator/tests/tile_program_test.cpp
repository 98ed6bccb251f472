// The emulated tile program format: what encodes, what the device accepts and why it refuses.
#include "kiv/emulator/tile_program.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kiv::emulator {
namespace {

// Builds a valid program that covers both call shapes: one without batch ends, and one whose
// slices are grouped into batches. Batch ends are running slice counts, so {1, 2} puts slice 0 in
// the first batch and slice 1 in the second. The refusal cases depend on these exact sizes and
// offsets, so a change here means recomputing them.
TileProgram sample_program() {
  TileProgram program;
  program.pages = {{5, 4096}, {2, 8192}};
  program.command_page = 2;
  program.command_offset = 16;
  program.end_after_calls = 3;
  ProgramCall graph;
  graph.command = 9;
  graph.phases = 2;
  graph.operation = Operation::checksum;
  graph.key = 0x1234;
  graph.inputs = {{5, 0, 0, 100}, {2, 100, 100, 28}};
  graph.outputs = {{2, 4096, 0, 64}};
  ProgramCall streamed;
  streamed.command = 10;
  streamed.phases = 8;
  streamed.operation = Operation::running_xor;
  streamed.inputs = {{5, 0, 0, 16}, {5, 16, 16, 16}};
  streamed.outputs = {{5, 0, 0, 32}};
  streamed.input_batch_ends = {1, 2};
  streamed.output_batch_ends = {1};
  program.calls = {graph, streamed};
  return program;
}

// Offsets into sample_program()'s encoding.
constexpr std::size_t kSizeField = 8;
constexpr std::size_t kPages = 36;
// The header takes 36 bytes, each page entry 8 and the fixed part of a call 32, which puts the
// calls at 52 and the first call's slices at 84. This holds only while the sample has two pages.
constexpr std::size_t kCalls = kPages + 2 * 8;
constexpr std::size_t kFirstCallSlices = kCalls + 32;

// Overwrites four bytes in place without a bounds check, so the offset must leave room for a whole
// word.
void put(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}

TEST(TileProgram, EncodesAndParsesBack) {
  const std::vector<std::uint8_t> bytes = encode_tile_program(sample_program());
  EXPECT_TRUE(starts_with_tile_program(bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KIVTPRG1");
  std::uint32_t size = 0;
  std::memcpy(&size, bytes.data() + kSizeField, 4);
  EXPECT_EQ(size, bytes.size());
  // What follows the program in tile memory is not part of it.
  std::vector<std::uint8_t> memory = bytes;
  // Tile memory is filled in payloads of 992 bytes, so other bytes can follow a program. The
  // parser has to take the end from the size field and not from the length of the span.
  memory.resize(bytes.size() + 992, 0x77);
  const auto parsed = parse_tile_program(memory);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, sample_program());
}

TEST(TileProgram, OperationsHaveNames) {
  for (const Operation operation : {Operation::xor_position, Operation::checksum,
                                    Operation::running_xor, Operation::even_bytes}) {
    EXPECT_EQ(operation_named(operation_name(operation)), operation);
  }
  EXPECT_EQ(operation_name(Operation::even_bytes), "even_bytes");
  EXPECT_FALSE(operation_named("echo"));
}

// One way to spoil the sample's encoding and the exact message it must produce. The bytes are
// passed by reference so that a case can also shorten, extend or replace them.
struct Refusal {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> corrupt;
  std::string reason;
};

TEST(TileProgram, RefusesWhatTheDeviceCannotRun) {
  // Spoils the program before encoding instead of patching bytes, and discards the encoding passed
  // in. It relies on encode_tile_program writing inconsistent programs without objecting. The
  // change is captured by copy because the returned function outlives this call.
  const auto with_program = [](auto change) {
    return [change](std::vector<std::uint8_t>& bytes) {
      TileProgram program = sample_program();
      change(program);
      bytes = encode_tile_program(program);
    };
  };
  // Several values probe the arithmetic. 0x10000000 calls of 32 bytes would wrap to 0 in 32 bits,
  // and a page offset of ~0 plus 100 bytes would wrap to 99, seemingly inside the page. Others
  // miss by one byte: the command word ends at 8189 + 4 = 8193 and the slice at 100 + 8093 = 8193,
  // both past page 2's 8192 bytes.
  const std::vector<Refusal> cases = {
      {"magic", [](auto& b) { b[7] = '2'; }, "no program magic"},
      {"empty", [](auto& b) { b.clear(); }, "no program magic"},
      {"only the magic", [](auto& b) { b.resize(8); }, "the program ends inside the header"},
      {"size below the header", [](auto& b) { put(b, kSizeField, 35); },
       "the program's size 35 lies outside 36 to 296 bytes"},
      {"size past tile memory", [](auto& b) { put(b, kSizeField, 297); },
       "the program's size 297 lies outside 36 to 296 bytes"},
      {"huge page count", [](auto& b) { put(b, 12, 0xFFFFFFFF); },
       "the program ends inside the pages"},
      {"huge call count", [](auto& b) { put(b, 16, 0x10000000); },
       "the program ends inside the calls"},
      {"size cuts a slice",
       [](auto& b) {
         // The size field and the buffer shrink together, so the size check passes and the parser
         // gets as far as the two input slices, which need more than 40 bytes.
         put(b, kSizeField, kFirstCallSlices + 40);
         b.resize(kFirstCallSlices + 40);
       },
       "the program ends inside call 0 input slices"},
      {"bytes after the last call",
       [](auto& b) {
         // The buffer grows first so that the size field can take the new length. The size is then
         // consistent, and only the leftover bytes are at fault.
         b.resize(b.size() + 4);
         put(b, kSizeField, static_cast<std::uint32_t>(b.size()));
       },
       "4 bytes follow the last call inside the program's size"},
      {"page twice", with_program([](TileProgram& p) { p.pages[1].index = 5; }),
       "page 5 is listed twice"},
      {"command page", with_program([](TileProgram& p) { p.command_page = 7; }),
       "the command page 7 is not a page of the program"},
      {"command word", with_program([](TileProgram& p) { p.command_offset = 8189; }),
       "the command word at offset 8189 lies outside page 2"},
      {"command twice", with_program([](TileProgram& p) { p.calls[1].command = 9; }),
       "call 1 uses command 9, as an earlier call does"},
      {"operation", [](auto& b) { put(b, kCalls + 8, 5); }, "call 0 has the unknown operation 5"},
      {"slice page", with_program([](TileProgram& p) { p.calls[0].outputs[0].page = 3; }),
       "call 0 output slice 0 names page 3, which the program does not have"},
      {"slice past page", with_program([](TileProgram& p) { p.calls[0].inputs[1].size = 8093; }),
       "call 0 input slice 1 lies outside page 2"},
      {"slice offset overflow",
       with_program([](TileProgram& p) { p.calls[0].inputs[0].page_offset = ~0ull; }),
       "call 0 input slice 0 lies outside page 5"},
      {"image too large",
       with_program([](TileProgram& p) { p.calls[0].inputs[0].file_offset = 1ull << 26; }),
       "call 0 input image is larger than 67108864 bytes"},
      {"batch ends short", with_program([](TileProgram& p) { p.calls[1].input_batch_ends = {1}; }),
       "call 1 input batch ends [1] do not rise to the 2 slices"},
      {"batch ends falling", with_program([](TileProgram& p) {
         // The last end matches the two slices, so only the fall from 2 to 1 is wrong.
         p.calls[1].input_batch_ends = {2, 1, 2};
       }),
       "call 1 input batch ends [2, 1, 2] do not rise to the 2 slices"},
      {"batch end zero", with_program([](TileProgram& p) {
         // The last end matches the single slice, but an end of 0 would make the first batch
         // empty.
         p.calls[1].output_batch_ends = {0, 1};
       }),
       "call 1 output batch ends [0, 1] do not rise to the 1 slices"},
  };
  for (const Refusal& refusal : cases) {
    std::vector<std::uint8_t> bytes = encode_tile_program(sample_program());
    refusal.corrupt(bytes);
    const auto parsed = parse_tile_program(bytes);
    // A fatal check, because error() is meaningful only when parsing failed.
    ASSERT_FALSE(parsed) << refusal.name;
    EXPECT_EQ(parsed.error(), refusal.reason) << refusal.name;
  }
}

// Hostile bytes: every cut and every single-byte change is accepted or refused, never more.
TEST(TileProgram, EveryCutAndEveryByteChangeParsesOrIsRefused) {
  const std::vector<std::uint8_t> good = encode_tile_program(sample_program());
  for (std::size_t length = 0; length < good.size(); ++length) {
    // Each proper prefix must be refused, including the empty one: either the header is cut or the
    // size field claims more bytes than are left.
    const std::span<const std::uint8_t> cut(good.data(), length);
    EXPECT_FALSE(parse_tile_program(cut)) << length;
  }
  std::size_t refused = 0;
  for (std::size_t offset = 0; offset < good.size(); ++offset) {
    // The masks change the lowest bit, the highest bit and the whole byte, giving small steps,
    // large jumps and complements of the fields.
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::vector<std::uint8_t> bytes = good;
      bytes[offset] ^= flip;
      if (!parse_tile_program(bytes)) ++refused;
    }
  }
  // A changed byte can still give a valid program, so no particular result is demanded per change.
  // The changes to the eight magic bytes alone guarantee some refusals.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kiv::emulator
