/*
 * Encodes and parses the byte form of a tile program, little-endian and without padding: a header,
 * the page list, then each call with its slices and batch ends. Encoding goes through Writer,
 * which stamps the total size last, and checks nothing. Parsing goes through Reader, which turns a
 * short input into one remembered error, so the code reads a run of fields and asks for the error
 * afterwards. Pages are parsed and checked before calls, because a call's slices are checked
 * against them. A layout change has to be made in both directions and in the byte-count constants.
 */
#include "kiv/emulator/tile_program.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kiv::emulator {

namespace {

// Header size in the order it is written: the magic, four 32-bit words (size, page count, call
// count, command page), the 64-bit command offset and the 32-bit end_after_calls, 36 bytes in all.
// It is the smallest size parse_tile_program accepts.
constexpr std::size_t kHeaderBytes = 8 + 4 * 4 + 8 + 4;

struct NamedOperation {
  Operation operation;
  std::string_view name;
};

// The one table behind both name lookups and the check in read_call: an operation without a row
// here is refused when parsed and named "unknown".
constexpr NamedOperation kOperations[] = {
    {Operation::xor_position, "xor_position"},
    {Operation::checksum, "checksum"},
    {Operation::running_xor, "running_xor"},
    {Operation::even_bytes, "even_bytes"},
};

class Writer {
 public:
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  void text(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void slice(const ProgramSlice& slice) {
    u32(slice.page);
    u64(slice.page_offset);
    u64(slice.file_offset);
    u64(slice.size);
  }
  // Writes the program's size over the placeholder at `offset`.
  void patch_size(std::size_t offset) {
    const auto size = static_cast<std::uint32_t>(bytes_.size());
    for (std::size_t i = 0; i < 4; ++i)
      bytes_[offset + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  // Lowest byte first whatever the host's byte order: 0x0102 with width 4 becomes 02 01 00 00.
  void put(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  std::vector<std::uint8_t> bytes_;
};

// Reads the program's fields in order and never past its end. The first read past it is
// remembered, naming what was being read; later reads give 0.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint32_t u32(std::string_view what) { return static_cast<std::uint32_t>(take(4, what)); }
  std::uint64_t u64(std::string_view what) { return take(8, what); }
  ProgramSlice slice(std::string_view what) {
    ProgramSlice slice;
    slice.page = u32(what);
    slice.page_offset = u64(what);
    slice.file_offset = u64(what);
    slice.size = u64(what);
    return slice;
  }
  // Whether `count` items of `item_bytes` each are left: checked before a list is reserved,
  // so that a hostile count costs nothing.
  bool holds(std::uint32_t count, std::size_t item_bytes, std::string_view what) {
    // Dividing avoids the overflow that multiplying the count by the item size could bring. With
    // 100 bytes left and 28-byte slices, 100 / 28 = 3, so a count of 4 fails.
    if (remaining() / item_bytes >= count) return true;
    fail(what);
    return false;
  }

  std::size_t remaining() const { return bytes_.size() - position_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::uint64_t take(std::size_t width, std::string_view what) {
    // After an error the position stays put and nothing more is read, even if a narrower field
    // would still fit, so no later field is read out of step.
    if (error_ || remaining() < width) {
      fail(what);
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= std::uint64_t{bytes_[position_ + i]} << (8 * i);
    position_ += width;
    return value;
  }
  void fail(std::string_view what) {
    if (!error_) error_ = fmt::format("the program ends inside {}", what);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::optional<std::string> error_;
};

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// Must equal what Writer::slice writes and Reader::slice reads: 28 bytes.
constexpr std::size_t kSliceBytes = 4 + 8 + 8 + 8;
constexpr std::size_t kCallCountsBytes = 8 * 4;

// An empty result means either a count of 0 or a list that did not fit; only reader.error() tells
// them apart, so the caller must look at it.
std::vector<ProgramSlice> read_slices(Reader& reader, std::uint32_t count, std::string_view what) {
  std::vector<ProgramSlice> slices;
  if (!reader.holds(count, kSliceBytes, what)) return slices;
  slices.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) slices.push_back(reader.slice(what));
  return slices;
}

std::vector<std::uint32_t> read_words(Reader& reader, std::uint32_t count, std::string_view what) {
  std::vector<std::uint32_t> words;
  if (!reader.holds(count, 4, what)) return words;
  words.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) words.push_back(reader.u32(what));
  return words;
}

std::expected<void, std::string> check_slices(const std::vector<ProgramSlice>& slices,
                                              const std::vector<ProgramPage>& pages,
                                              const std::string& what) {
  for (std::size_t k = 0; k < slices.size(); ++k) {
    const ProgramSlice& slice = slices[k];
    const auto page = std::ranges::find(pages, slice.page, &ProgramPage::index);
    if (page == pages.end()) {
      return refuse(fmt::format("{} slice {} names page {}, which the program does not have", what,
                                k, slice.page));
    }
    // Written as a subtraction because offset plus size could wrap in 64 bits. On a page of 100
    // bytes, offset 90 with size 10 passes and size 11 fails; offset 100 passes only with size 0.
    if (slice.page_offset > page->size || slice.size > page->size - slice.page_offset) {
      return refuse(fmt::format("{} slice {} lies outside page {}", what, k, slice.page));
    }
    if (slice.file_offset > kMaxCallImageBytes ||
        slice.size > kMaxCallImageBytes - slice.file_offset) {
      return refuse(fmt::format("{} image is larger than {} bytes", what, kMaxCallImageBytes));
    }
  }
  return {};
}

// Batch ends are none, or rise strictly from above 0 to the slice count.
std::expected<void, std::string> check_batch_ends(const std::vector<std::uint32_t>& ends,
                                                  std::size_t slices, const std::string& what) {
  if (ends.empty()) return {};
  // Starting from 0 makes a first end of 0 fail. For 3 slices, [1, 3] passes, [2, 2, 3] does not
  // rise, and [1, 2] leaves the last slice out. With no slices, a non-empty list always fails.
  std::uint32_t previous = 0;
  bool rising = true;
  for (const std::uint32_t end : ends) {
    rising = rising && end > previous;
    previous = end;
  }
  if (!rising || previous != slices) {
    return refuse(fmt::format("{} batch ends [{}] do not rise to the {} slices", what,
                              fmt::join(ends, ", "), slices));
  }
  return {};
}

// Reads one call, the fixed words first and then the lists those words count, in the order
// encode_tile_program writes them. `number` only names the call in error texts.
std::expected<ProgramCall, std::string> read_call(Reader& reader, std::size_t number,
                                                  const std::vector<ProgramPage>& pages) {
  const std::string what = fmt::format("call {}", number);
  ProgramCall call;
  call.command = reader.u32(what);
  call.phases = reader.u32(what);
  const std::uint32_t operation = reader.u32(what);
  call.key = reader.u32(what);
  const std::uint32_t input_count = reader.u32(what);
  const std::uint32_t output_count = reader.u32(what);
  const std::uint32_t input_end_count = reader.u32(what);
  const std::uint32_t output_end_count = reader.u32(what);
  // Without this, a cut-off call would yield zeros, and 0 could be taken for a real operation or
  // reported as an unknown one.
  if (reader.error()) return refuse(*reader.error());
  const auto known = std::ranges::find(kOperations, operation, [](const NamedOperation& named) {
    return static_cast<std::uint32_t>(named.operation);
  });
  if (known == std::end(kOperations)) {
    return refuse(fmt::format("{} has the unknown operation {}", what, operation));
  }
  call.operation = known->operation;

  const std::string inputs = fmt::format("{} input", what);
  const std::string outputs = fmt::format("{} output", what);
  call.inputs = read_slices(reader, input_count, inputs + " slices");
  call.outputs = read_slices(reader, output_count, outputs + " slices");
  call.input_batch_ends = read_words(reader, input_end_count, inputs + " batch ends");
  call.output_batch_ends = read_words(reader, output_end_count, outputs + " batch ends");
  // A list that did not fit leaves the reader where it was, so the lists after it may have been
  // filled with zeros; this drops them all.
  if (reader.error()) return refuse(*reader.error());

  for (const auto& checked :
       {check_slices(call.inputs, pages, inputs), check_slices(call.outputs, pages, outputs),
        check_batch_ends(call.input_batch_ends, call.inputs.size(), inputs),
        check_batch_ends(call.output_batch_ends, call.outputs.size(), outputs)}) {
    if (!checked) return std::unexpected(checked.error());
  }
  return call;
}

}  // namespace

std::string_view operation_name(Operation operation) {
  const auto known = std::ranges::find(kOperations, operation, &NamedOperation::operation);
  return known == std::end(kOperations) ? std::string_view("unknown") : known->name;
}

std::optional<Operation> operation_named(std::string_view name) {
  const auto known = std::ranges::find(kOperations, name, &NamedOperation::name);
  if (known == std::end(kOperations)) return std::nullopt;
  return known->operation;
}

// Writes the program as given, without checking it; one with a repeated page index, for instance,
// encodes but will not parse.
std::vector<std::uint8_t> encode_tile_program(const TileProgram& program) {
  Writer writer;
  writer.text(kTileProgramMagic);
  writer.u32(0);  // size, written at the end
  writer.u32(static_cast<std::uint32_t>(program.pages.size()));
  writer.u32(static_cast<std::uint32_t>(program.calls.size()));
  writer.u32(program.command_page);
  writer.u64(program.command_offset);
  writer.u32(program.end_after_calls);
  for (const ProgramPage& page : program.pages) {
    writer.u32(page.index);
    writer.u32(page.size);
  }
  for (const ProgramCall& call : program.calls) {
    writer.u32(call.command);
    writer.u32(call.phases);
    writer.u32(static_cast<std::uint32_t>(call.operation));
    writer.u32(call.key);
    writer.u32(static_cast<std::uint32_t>(call.inputs.size()));
    writer.u32(static_cast<std::uint32_t>(call.outputs.size()));
    writer.u32(static_cast<std::uint32_t>(call.input_batch_ends.size()));
    writer.u32(static_cast<std::uint32_t>(call.output_batch_ends.size()));
    for (const ProgramSlice& slice : call.inputs) writer.slice(slice);
    for (const ProgramSlice& slice : call.outputs) writer.slice(slice);
    for (const std::uint32_t end : call.input_batch_ends) writer.u32(end);
    for (const std::uint32_t end : call.output_batch_ends) writer.u32(end);
  }
  writer.patch_size(kTileProgramMagic.size());
  return writer.take();
}

bool starts_with_tile_program(std::span<const std::uint8_t> memory) {
  return memory.size() >= kTileProgramMagic.size() &&
         std::equal(kTileProgramMagic.begin(), kTileProgramMagic.end(), memory.begin());
}

std::expected<TileProgram, std::string> parse_tile_program(std::span<const std::uint8_t> memory) {
  if (!starts_with_tile_program(memory)) return refuse("no program magic");
  Reader size_reader(memory.subspan(kTileProgramMagic.size()));
  const std::uint32_t size = size_reader.u32("the header");
  if (size_reader.error()) return refuse(*size_reader.error());
  // The lower bound keeps the subtraction below from wrapping, the upper one keeps the program
  // inside memory. Memory may go on past the program; what follows is not looked at.
  if (size < kHeaderBytes || size > memory.size()) {
    return refuse(fmt::format("the program's size {} lies outside {} to {} bytes", size,
                              kHeaderBytes, memory.size()));
  }
  Reader reader(memory.subspan(kTileProgramMagic.size() + 4, size - kTileProgramMagic.size() - 4));
  const std::uint32_t page_count = reader.u32("the header");
  const std::uint32_t call_count = reader.u32("the header");
  TileProgram program;
  program.command_page = reader.u32("the header");
  program.command_offset = reader.u64("the header");
  program.end_after_calls = reader.u32("the header");
  if (reader.holds(page_count, 8, "the pages")) {
    program.pages.reserve(page_count);
    for (std::uint32_t i = 0; i < page_count; ++i) {
      const std::uint32_t index = reader.u32("the pages");
      program.pages.push_back(ProgramPage{index, reader.u32("the pages")});
    }
  }
  // The result can be dropped because a failure is kept in the reader and caught on the next line.
  // This bounds the loop over calls by the bytes really present, at 32 or more a call.
  reader.holds(call_count, kCallCountsBytes, "the calls");
  if (reader.error()) return refuse(*reader.error());

  // Slices and the command word find their page by index, taking the first match, so an index must
  // be unique.
  std::set<std::uint32_t> indices;
  for (const ProgramPage& page : program.pages) {
    if (!indices.insert(page.index).second) {
      return refuse(fmt::format("page {} is listed twice", page.index));
    }
  }
  // The command word is checked only when there are calls; a program without them may name a page
  // it lacks.
  if (call_count != 0) {
    const auto command =
        std::ranges::find(program.pages, program.command_page, &ProgramPage::index);
    if (command == program.pages.end()) {
      return refuse(
          fmt::format("the command page {} is not a page of the program", program.command_page));
    }
    // Four bytes must fit from the offset on: in a page of 16 bytes, offset 12 passes and 13
    // leaves only 3.
    if (program.command_offset > command->size || command->size - program.command_offset < 4) {
      return refuse(fmt::format("the command word at offset {} lies outside page {}",
                                program.command_offset, program.command_page));
    }
  }
  std::set<std::uint32_t> commands;
  for (std::uint32_t number = 0; number < call_count; ++number) {
    auto call = read_call(reader, number, program.pages);
    if (!call) return std::unexpected(call.error());
    if (!commands.insert(call->command).second) {
      return refuse(
          fmt::format("call {} uses command {}, as an earlier call does", number, call->command));
    }
    program.calls.push_back(std::move(*call));
  }
  // Together with the bounds in Reader, this means a parsed program accounts for every byte its
  // size claims.
  if (reader.remaining() != 0) {
    return refuse(
        fmt::format("{} bytes follow the last call inside the program's size", reader.remaining()));
  }
  return program;
}

}  // namespace kiv::emulator
