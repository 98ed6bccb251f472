// The package writer: fills the schema's builder from the model, with the required header.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <cstring>

#include "capnp_codec.hpp"
#include "kiv/package/package_writer.hpp"

namespace kiv::package {
namespace {

namespace s = schema;

// Wraps the string without copying, so `value` must outlive the result; the setters copy the text
// into the message. kj::StringPtr requires a NUL just past the given size, which c_str() provides.
// Passing the size keeps any NUL inside the text.
kj::StringPtr text(const std::string& value) {
  return {value.c_str(), value.size()};
}

// `list` must have been initialised with exactly values.size() elements, as the callers do by
// passing the result of the matching init call.
void write_u32_list(const std::vector<std::uint32_t>& values,
                    capnp::List<std::uint32_t>::Builder list) {
  for (std::size_t i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// Fills a list already sized to tiles.size(). The builders taken from it are views into the
// message, so writing through the local copies changes the message itself.
void write_tiles(const std::vector<TileImage>& tiles, capnp::List<s::TileImage>::Builder list) {
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto out = list[i];
    out.setPhysicalTile(tile.physical_tile);
    out.setEntryPoint(tile.entry_point);
    out.setCommandAddress(tile.command_address);
    out.setDiagnosticAddress(tile.diagnostic_address);
    // Call this once per tile: a further init would replace the list and drop the segments already
    // written.
    auto segments = out.initSegments(tile.segments.size());
    for (std::size_t k = 0; k < tile.segments.size(); ++k) {
      const Segment& segment = tile.segments[k];
      auto segment_out = segments[k];
      segment_out.setAddress(segment.address);
      segment_out.setMemorySize(segment.memory_size);
      segment_out.setFlags(segment.flags);
      // An empty vector may return a null data(), which memcpy must not be given even for zero
      // bytes. The field is then left unset.
      if (!segment.data.empty()) {
        auto data = segment_out.initData(segment.data.size());
        std::memcpy(data.begin(), segment.data.data(), segment.data.size());
      }
    }
  }
}

// Counterpart of read_bindings: a field added to one has to be added to the other, or it is lost
// on the way through a file.
void write_bindings(const std::vector<Binding>& bindings, capnp::List<s::Binding>::Builder list) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto out = list[i];
    out.setName(text(binding.name));
    out.setDtype(text(binding.dtype));
    write_u32_list(binding.shape, out.initShape(binding.shape.size()));
    auto slices = out.initSlices(binding.slices.size());
    for (std::size_t k = 0; k < binding.slices.size(); ++k) {
      const RegionSlice& slice = binding.slices[k];
      slices[k].setTile(slice.tile);
      slices[k].setTileAddress(slice.tile_address);
      slices[k].setFileOffset(slice.file_offset);
      slices[k].setSize(slice.size);
    }
  }
}

void write_host_slices(const std::vector<HostSlice>& slices,
                       capnp::List<s::HostSlice>::Builder list) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setFileOffset(slices[i].file_offset);
    list[i].setSize(slices[i].size);
  }
}

// Counterpart of read_host_exchange. Fields are found by their place in the schema, so the order
// of the setters does not matter to the reader. The order of the init calls and text setters does
// decide where objects lie in the message, so moving them changes the file's bytes.
void write_host_exchange(const HostExchange& exchange, s::HostExchange::Builder out) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  auto pages = out.initPages(exchange.pages.size());
  for (std::size_t i = 0; i < exchange.pages.size(); ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }
  write_u32_list(exchange.attach_order, out.initAttachOrder(exchange.attach_order.size()));
  auto calls = out.initCalls(exchange.calls.size());
  for (std::size_t i = 0; i < exchange.calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    auto call_out = calls[i];
    call_out.setName(text(call.name));
    call_out.setCommand(call.command);
    call_out.setPhases(call.phases);
    write_host_slices(call.inputs, call_out.initInputs(call.inputs.size()));
    write_host_slices(call.outputs, call_out.initOutputs(call.outputs.size()));
    call_out.setInvocations(call.invocations);
    write_u32_list(call.input_batch_ends,
                   call_out.initInputBatchEnds(call.input_batch_ends.size()));
    write_u32_list(call.output_batch_ends,
                   call_out.initOutputBatchEnds(call.output_batch_ends.size()));
  }
}

}  // namespace

void write_application(const Application& application, s::Application::Builder root) {
  // decode_root compares these four header fields, compiler version aside, with its own constants
  // and refuses the package if one differs.
  root.setSchemaVersion(3);
  root.setCompilerVersion(text(application.compiler_version));
  root.setTarget("kiv21");
  root.setTileMemoryBase(kTileMemoryStart);
  // The header stores a length, not an end address. The reader expects 0x9C000 here.
  root.setTileMemorySize(kTileMemoryEnd - kTileMemoryStart);
  write_tiles(application.tiles, root.initTiles(application.tiles.size()));
  write_bindings(application.inputs, root.initInputs(application.inputs.size()));
  write_bindings(application.outputs, root.initOutputs(application.outputs.size()));
  write_bindings(application.weights, root.initWeights(application.weights.size()));
  write_host_exchange(application.host_exchange, root.initHostExchange());
  // Each list is allocated at its final length before it is filled, since a Cap'n Proto list
  // cannot grow afterwards.
  auto entry_points = root.initEntryPoints(application.entry_points.size());
  for (std::size_t i = 0; i < application.entry_points.size(); ++i) {
    const EntryPoint& entry = application.entry_points[i];
    entry_points[i].setName(text(entry.name));
    entry_points[i].setCommand(entry.command);
    entry_points[i].setExternalSyncs(entry.external_syncs);
  }
  auto writes = root.initDeviceConfigWrites(application.device_config_writes.size());
  for (std::size_t i = 0; i < application.device_config_writes.size(); ++i) {
    writes[i].setOffset(application.device_config_writes[i].offset);
    writes[i].setValue(application.device_config_writes[i].value);
  }
}

// Builds the message in memory, flattens it and copies out the bytes. It does not call validate(),
// so a model that breaks those rules is encoded as it stands and is refused only when read back.
std::expected<std::vector<std::uint8_t>, PackageError> write_package(
    const Application& application) {
  try {
    capnp::MallocMessageBuilder message;
    write_application(application, message.initRoot<s::Application>());
    // One contiguous array with the segment table in front, the framing Application::read expects.
    // `bytes` below only views it, so the array has to live until the vector has been built.
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const kj::Exception& exception) {
    // The description is copied into the error, which therefore does not depend on the exception
    // once the handler ends.
    return std::unexpected(PackageError(CapnpError{exception.getDescription().cStr()}));
  }
}

}  // namespace kiv::package
