// Application::read: decodes the package message, checks its header and copies every value
// into the model. Cap'n Proto reports malformed messages by throwing kj::Exception; those are
// caught here, at the library's edge, and become Capnp errors.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <utility>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include "capnp_codec.hpp"
#include "kiv/base/try.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/log/log.hpp"
#include "kiv/package/application.hpp"
#include "mapped_file.hpp"
#include "message_framing.hpp"

namespace kiv::package {
namespace {

namespace s = schema;
template <typename T>
using Result = std::expected<T, PackageError>;

constexpr std::string_view kLogTarget = "kiv_package";
// Must equal the version number that write_application stores, or packages written by this library
// are refused on reading.
constexpr std::uint32_t kSchemaVersion = 3;
constexpr std::string_view kTarget = "kiv21";
// Base and size span 0x4C000 up to 0xE8000. The writer derives the same two header fields from
// kTileMemoryStart and kTileMemoryEnd, so both sides have to change together.
constexpr std::uint32_t kTileMemoryBase = 0x4C000;
constexpr std::uint32_t kTileMemorySize = 0x9C000;
constexpr int kNestingLimit = 64;
// Traversal budget: a well-formed package is traversed about once; the margin covers lists
// of empty structs, which cost one word per element without occupying any.
constexpr std::uint64_t kTraversalWordsPerMessageWord = 4;
// 65536 words. Four times the message size exceeds this floor only for messages of more than 16384
// words; smaller ones get the floor.
constexpr std::uint64_t kTraversalFloorWords = std::uint64_t{1} << 16;

// One shared error for a wrong version, target or tile memory range, so the caller cannot tell
// which field differed.
PackageError header_error() {
  return PackageError::invalid("incompatible package header");
}

// Copies the text out of the message after checking its encoding. On failure the error holds the
// length of the valid prefix: for the bytes 'a', 'b', 0xFF it is 2. The view's size leaves out the
// terminating NUL.
[[nodiscard]] Result<std::string> read_text(capnp::Text::Reader text) {
  const std::string_view view(text.begin(), text.size());
  if (const std::size_t valid = base::valid_utf8_prefix(view); valid != view.size()) {
    return std::unexpected(PackageError(Utf8Error{valid}));
  }
  return std::string(view);
}

std::vector<std::uint8_t> read_data(capnp::Data::Reader data) {
  // Range construction copies straight into the new storage, without zero-filling it first.
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

std::vector<std::uint32_t> read_u32_list(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> values;
  values.reserve(list.size());
  for (const std::uint32_t value : list) values.push_back(value);
  return values;
}

// Returns a plain vector because tiles carry no text, the one kind of field whose copy can fail
// with an error value here. A malformed pointer still throws from the getters, which decode
// catches.
std::vector<TileImage> read_tiles(capnp::List<s::TileImage>::Reader list) {
  std::vector<TileImage> tiles;
  tiles.reserve(list.size());
  for (const s::TileImage::Reader source : list) {
    TileImage& tile = tiles.emplace_back();
    tile.physical_tile = source.getPhysicalTile();
    tile.entry_point = source.getEntryPoint();
    tile.command_address = source.getCommandAddress();
    tile.diagnostic_address = source.getDiagnosticAddress();
    const auto segments = source.getSegments();
    tile.segments.reserve(segments.size());
    for (const s::Segment::Reader segment : segments) {
      tile.segments.push_back(Segment{
          .address = segment.getAddress(),
          .memory_size = segment.getMemorySize(),
          .data = read_data(segment.getData()),
          .flags = segment.getFlags(),
      });
    }
  }
  return tiles;
}

[[nodiscard]] Result<std::vector<Binding>> read_bindings(capnp::List<s::Binding>::Reader list) {
  std::vector<Binding> bindings;
  bindings.reserve(list.size());
  for (const s::Binding::Reader source : list) {
    Binding& binding = bindings.emplace_back();
    // A bad name or dtype leaves the function at once, and the bindings gathered so far are
    // destroyed with the vector.
    binding.name = KIV_TRY(read_text(source.getName()));
    binding.dtype = KIV_TRY(read_text(source.getDtype()));
    binding.shape = read_u32_list(source.getShape());
    const auto slices = source.getSlices();
    binding.slices.reserve(slices.size());
    for (const s::RegionSlice::Reader slice : slices) {
      binding.slices.push_back(RegionSlice{
          .tile = slice.getTile(),
          .tile_address = slice.getTileAddress(),
          .file_offset = slice.getFileOffset(),
          .size = slice.getSize(),
      });
    }
  }
  return bindings;
}

std::vector<HostSlice> read_host_slices(capnp::List<s::HostSlice>::Reader list) {
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (const s::HostSlice::Reader slice : list) {
    slices.push_back(HostSlice{
        .page = slice.getPage(),
        .page_offset = slice.getPageOffset(),
        .file_offset = slice.getFileOffset(),
        .size = slice.getSize(),
    });
  }
  return slices;
}

// Copies pages, attach order and calls in message order. The first call name that is not valid
// UTF-8 ends the copy with its error.
[[nodiscard]] Result<HostExchange> read_host_exchange(s::HostExchange::Reader source) {
  HostExchange exchange;
  exchange.startup_mark = source.getStartupMark();
  exchange.command_page = source.getCommandPage();
  exchange.command_offset = source.getCommandOffset();
  const auto pages = source.getPages();
  exchange.pages.reserve(pages.size());
  for (const s::HostPage::Reader page : pages) {
    exchange.pages.push_back(HostPage{.index = page.getIndex(), .size = page.getSize()});
  }
  // Order and repeats are kept as stored; check_pages later depends on them to find a page
  // attached twice.
  exchange.attach_order = read_u32_list(source.getAttachOrder());
  const auto calls = source.getCalls();
  exchange.calls.reserve(calls.size());
  for (const s::HostCall::Reader call_source : calls) {
    HostCall& call = exchange.calls.emplace_back();
    call.name = KIV_TRY(read_text(call_source.getName()));
    call.command = call_source.getCommand();
    call.phases = call_source.getPhases();
    call.invocations = call_source.getInvocations();
    call.inputs = read_host_slices(call_source.getInputs());
    call.outputs = read_host_slices(call_source.getOutputs());
    call.input_batch_ends = read_u32_list(call_source.getInputBatchEnds());
    call.output_batch_ends = read_u32_list(call_source.getOutputBatchEnds());
  }
  return exchange;
}

[[nodiscard]] Result<std::vector<EntryPoint>> read_entry_points(
    capnp::List<s::EntryPoint>::Reader list) {
  std::vector<EntryPoint> entry_points;
  entry_points.reserve(list.size());
  for (const s::EntryPoint::Reader source : list) {
    entry_points.push_back(EntryPoint{.name = KIV_TRY(read_text(source.getName())),
                                      .command = source.getCommand(),
                                      .external_syncs = source.getExternalSyncs()});
  }
  return entry_points;
}

std::vector<DeviceConfigWrite> read_device_config_writes(
    capnp::List<s::DeviceConfigWrite>::Reader list) {
  std::vector<DeviceConfigWrite> writes;
  writes.reserve(list.size());
  for (const s::DeviceConfigWrite::Reader write : list) {
    writes.push_back(DeviceConfigWrite{.offset = write.getOffset(), .value = write.getValue()});
  }
  return writes;
}

// Steps 3 to 13: header checks and the copy of every field. May throw kj::Exception.
[[nodiscard]] Result<Application> decode_root(s::Application::Reader root) {
  // The version comes first so that no other field is interpreted under a schema it was not
  // written for. All header checks precede the copying, so a foreign package is refused before its
  // tiles are duplicated.
  if (root.getSchemaVersion() != kSchemaVersion) return std::unexpected(header_error());
  // A target that is not valid UTF-8 gives the Utf8 error, not the header error.
  if (KIV_TRY(read_text(root.getTarget())) != kTarget) return std::unexpected(header_error());
  if (root.getTileMemoryBase() != kTileMemoryBase) return std::unexpected(header_error());
  if (root.getTileMemorySize() != kTileMemorySize) return std::unexpected(header_error());
  std::string compiler_version = KIV_TRY(read_text(root.getCompilerVersion()));

  Application application;
  application.compiler_version = std::move(compiler_version);
  application.tiles = read_tiles(root.getTiles());
  // The pairs hold light list readers and pointers to the destination members, so one loop fills
  // all three. Its order decides which error is reported when several lists contain bad text.
  for (auto [list, into] : {std::pair{root.getInputs(), &application.inputs},
                            std::pair{root.getOutputs(), &application.outputs},
                            std::pair{root.getWeights(), &application.weights}}) {
    *into = KIV_TRY(read_bindings(list));
  }
  application.host_exchange = KIV_TRY(read_host_exchange(root.getHostExchange()));
  application.entry_points = KIV_TRY(read_entry_points(root.getEntryPoints()));
  application.device_config_writes = read_device_config_writes(root.getDeviceConfigWrites());
  return application;
}

// Decodes a framed message, validates the result and reports it.
[[nodiscard]] Result<Application> decode(const FramedMessage& message) {
  // The lambda limits the try block to decoding. The reader is destroyed when it returns, so
  // decode_root has to hand back owned copies and no views into the message.
  Result<Application> application = [&]() -> Result<Application> {
    try {
      capnp::SegmentArrayMessageReader reader(
          kj::arrayPtr(message.segments.data(), message.segments.size()),
          capnp_reader_options(message.words));
      // Cap'n Proto checks pointers as the getters follow them, not up front. The whole copy
      // therefore has to run inside the try block, not just getRoot.
      return decode_root(reader.getRoot<s::Application>());
    } catch (const kj::Exception& exception) {
      return std::unexpected(PackageError(CapnpError{exception.getDescription().cStr()}));
    }
  }();
  // Without this return, validate() would be called through a result that holds no application.
  if (!application) return application;
  // Runs once all fields are copied, and before the success message, so a refused package is not
  // logged as read.
  KIV_TRY(application->validate());
  log::info(kLogTarget, "application package read", log::field("tiles", application->tiles.size()),
            log::field("compiler", application->compiler_version));
  return application;
}

[[nodiscard]] Result<Application> read_stream(std::istream& stream) {
  // Framing can fail in two ways, by a returned error or by an exception from the stream; the
  // lambda turns both into one result.
  const FramedMessage message = KIV_TRY([&]() -> Result<FramedMessage> {
    try {
      return read_framed(stream);
    } catch (const std::exception& exception) {
      // A stream set up to throw reports its failures here; they are the reader's failures.
      return std::unexpected(PackageError(CapnpError{exception.what()}));
    }
  }());
  return decode(message);
}

}  // namespace

// Saturates instead of wrapping when the product would not fit 64 bits. For 10000 words the
// product is 40000, so the floor of 65536 applies; for 20000 words the limit is 80000.
capnp::ReaderOptions capnp_reader_options(std::uint64_t message_words) {
  capnp::ReaderOptions options;
  const std::uint64_t proportional = message_words > UINT64_MAX / kTraversalWordsPerMessageWord
                                         ? UINT64_MAX
                                         : message_words * kTraversalWordsPerMessageWord;
  options.traversalLimitInWords = std::max(kTraversalFloorWords, proportional);
  options.nestingLimit = kNestingLimit;
  return options;
}

std::expected<Application, PackageError> Application::read(std::istream& stream) {
  log::info(kLogTarget, "reading application package");
  return read_stream(stream);
}

// Maps a regular file and decodes from the mapping; other kinds of file go through read_stream.
// Both paths end in decode, so they share its checks and its success message.
std::expected<Application, PackageError> Application::read_file(const std::filesystem::path& path) {
  log::info(kLogTarget, "reading application package");
  // MappedFile::open overwrites this once it has the file's status; if it fails earlier, the error
  // returns before the flag is looked at.
  bool regular = true;
  // No message beyond the package limit reads, so nothing past it needs mapping.
  const MappedFile mapped = KIV_TRY(MappedFile::open(path, kMaxPackageBytes, regular));
  if (!regular) {
    // Pipes and other streams cannot be mapped; they are read as the stream they are.
    std::ifstream stream(path, std::ios::binary);
    // The reason is taken from errno, so no other call may come between opening the stream and
    // this check.
    if (!stream)
      return std::unexpected(PackageError(std::error_code(errno, std::system_category())));
    return read_stream(stream);
  }
  // `mapped` stays in scope until decode has returned, so the bytes handed to frame_bytes remain
  // mapped throughout decoding.
  const FramedMessage message = KIV_TRY(frame_bytes(mapped.bytes()));
  return decode(message);
}

}  // namespace kiv::package
