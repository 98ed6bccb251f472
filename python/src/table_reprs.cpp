#include "table_reprs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pybind11/pybind11.h>

#include "kiv/package/host_call_slices.hpp"

namespace kiv::python {
namespace {

namespace py = pybind11;

// A text as Python writes it in a repr: 'graph'. GIL held.
std::string quoted(const std::string& text) {
  return py::repr(py::str(text));
}

// Bytes of a host call's image; 0 for a length that does not fit (an invalid package).
std::uint64_t length_or_zero(const auto& length) {
  return length.value_or(0);
}

}  // namespace

std::string short_repr(const package::Segment& segment) {
  return fmt::format("Segment(address={:#x}, memory_size={}, data=<{} bytes>, flags={:#x})",
                     segment.address, segment.memory_size, segment.data.size(), segment.flags);
}

std::string short_repr(const package::TileImage& tile) {
  return fmt::format("TileImage(physical_tile={}, entry_point={:#x}, segments={})",
                     tile.physical_tile, tile.entry_point, tile.segments.size());
}

std::string short_repr(const package::RegionSlice& slice) {
  return fmt::format("RegionSlice(tile={}, tile_address={:#x}, file_offset={}, size={})",
                     slice.tile, slice.tile_address, slice.file_offset, slice.size);
}

std::string short_repr(const package::Binding& binding) {
  return fmt::format("Binding(name={}, dtype={}, shape=({}{}))", quoted(binding.name),
                     quoted(binding.dtype), fmt::join(binding.shape, ", "),
                     binding.shape.size() == 1 ? "," : "");
}

std::string short_repr(const package::HostPage& page) {
  return fmt::format("HostPage(index={}, size={})", page.index, page.size);
}

std::string short_repr(const package::HostSlice& slice) {
  return fmt::format("HostSlice(page={}, page_offset={}, file_offset={}, size={})", slice.page,
                     slice.page_offset, slice.file_offset, slice.size);
}

std::string short_repr(const package::HostCall& call) {
  return fmt::format("HostCall(name={}, input_size={}, output_size={})", quoted(call.name),
                     length_or_zero(package::host_input_length(call)),
                     length_or_zero(package::host_output_length(call)));
}

std::string short_repr(const package::HostExchange& exchange) {
  std::vector<std::string> names;
  for (const package::HostCall& call : exchange.calls) names.push_back(quoted(call.name));
  return fmt::format("HostExchange(startup_mark={}, pages={}, calls=({}{}))", exchange.startup_mark,
                     exchange.pages.size(), fmt::join(names, ", "), names.size() == 1 ? "," : "");
}

std::string short_repr(const package::EntryPoint& entry) {
  return fmt::format("EntryPoint(name={}, command={}, external_syncs={})", quoted(entry.name),
                     entry.command, entry.external_syncs);
}

std::string short_repr(const package::DeviceConfigWrite& write) {
  return fmt::format("DeviceConfigWrite(offset={:#x}, value={:#x})", write.offset, write.value);
}

std::string short_repr(const package::Application& application) {
  return fmt::format("<kiv.Application: {} tiles, {} host calls>", application.tiles.size(),
                     application.host_exchange.calls.size());
}

}  // namespace kiv::python
