// The emulated tile program: the emulator's own description of what the application loaded
// onto the tiles does on the host-exchange side. A package carries it at the image base of
// physical tile 0 (tile address 0x4C010); after a load the emulated device reads it from the
// tile memory it rebuilt from the transport, so a byte the load corrupts shows up as a
// refused program or a wrong answer.
//
// Binary layout, all numbers little-endian, no padding:
//   header   magic "KIVTPRG1", u32 size (bytes of the whole program), u32 page count,
//            u32 call count, u32 command page, u64 command offset, u32 end after calls
//   page     u32 index, u32 size                        (page count of them, in attach order)
//   call     u32 command, u32 phases, u32 operation, u32 key, u32 input slice count,
//            u32 output slice count, u32 input batch end count, u32 output batch end count,
//            then the input slices and the output slices (u32 page, u64 page offset,
//            u64 file offset, u64 size each), then the input and the output batch ends (u32)
// The program ends exactly `size` bytes after its first; what follows in tile memory is not
// part of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Exported from the emulator's shared libraries, which hide everything else.
#pragma GCC visibility push(default)

namespace kiv::emulator {

// Tile address of the program in physical tile 0: the image base of every tile.
inline constexpr std::uint32_t kTileProgramAddress = 0x4C010;
inline constexpr std::uint32_t kTileProgramTile = 0;
inline constexpr std::string_view kTileProgramMagic = "KIVTPRG1";
// The largest input or output image of a call the device builds.
inline constexpr std::uint64_t kMaxCallImageBytes = std::uint64_t{64} << 20;

// What a call computes, byte j of its output image at a time, from its input image of n bytes
// (in[...] reads 0 when n is 0). mix(j, k) is bits 24 to 31 of (j + k) * 2654435761, computed
// modulo 2^32.
enum class Operation : std::uint32_t {
  // out[j] = in[j mod n] XOR mix(j, key)
  xor_position = 1,
  // out[j] = byte j mod 4 of the little-endian 32-bit FNV-1a hash of the input image, whose
  // offset basis is XORed with key
  checksum = 2,
  // out[j] = in[j mod n] XOR mix(j, key + c), c the number of calls the session ran before
  running_xor = 3,
  // out[j] = in[j mod n] XOR mix(j, key) for even j; odd bytes keep what the pages hold
  even_bytes = 4,
};

// The operation's name as descriptions write it ("xor_position"...), and back.
std::string_view operation_name(Operation operation);
std::optional<Operation> operation_named(std::string_view name);

struct ProgramPage {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  friend bool operator==(const ProgramPage&, const ProgramPage&) = default;
};

struct ProgramSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const ProgramSlice&, const ProgramSlice&) = default;
};

struct ProgramCall {
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  Operation operation = Operation::xor_position;
  std::uint32_t key = 0;
  std::vector<ProgramSlice> inputs;
  std::vector<ProgramSlice> outputs;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  friend bool operator==(const ProgramCall&, const ProgramCall&) = default;
};

struct TileProgram {
  std::vector<ProgramPage> pages;  // in the order the host attaches them
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  // The program ends after this many calls of a session; 0: it never ends.
  std::uint32_t end_after_calls = 0;
  std::vector<ProgramCall> calls;
  friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

// The program's bytes in the layout above. Whether the device would run it is for
// parse_tile_program to say.
std::vector<std::uint8_t> encode_tile_program(const TileProgram& program);

// Whether `memory` begins with the program magic.
bool starts_with_tile_program(std::span<const std::uint8_t> memory);

// The program at the start of `memory`, or why the device refuses it: a missing magic, a
// size past `memory`, a count past the program's end, bytes left after the last call, a page
// listed twice, a command word outside its page, a command used twice, an unknown operation,
// a slice outside its page, an image above kMaxCallImageBytes, batch ends that do not rise
// to the slice count.
[[nodiscard]] std::expected<TileProgram, std::string> parse_tile_program(
    std::span<const std::uint8_t> memory);

}  // namespace kiv::emulator
#pragma GCC visibility pop
