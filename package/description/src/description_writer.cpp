// Model to JSON: keys are the model's field names, in the model's order.
#include "base64.hpp"
#include "kiv/package/description.hpp"

namespace kiv::package {
namespace {

// Keeps the vector's order, which matters because error paths and lists such as attach_order go by
// position.
template <typename T, typename F>
Json json_list(const std::vector<T>& items, F convert) {
  // A default-constructed Json is null, which the reader refuses with "expected a list". Starting
  // from an array makes an empty vector come out as [].
  Json list = Json::array();
  for (const T& item : items) list.push_back(convert(item));
  return list;
}

// The values stay unsigned numbers inside the Json, which the reader's is_number_unsigned() test
// needs when it is given the Json directly, without a trip through text.
Json json_u32_list(const std::vector<std::uint32_t>& values) {
  return json_list(values, [](std::uint32_t value) { return Json(value); });
}

// Data is written inline even when it came from a data file, because the model keeps the bytes and
// not the file's name. Writing "data_file" as well would make the reader refuse the segment.
Json to_json(const Segment& segment) {
  return Json{{"address", segment.address},
              {"memory_size", segment.memory_size},
              {"data", base64_encode(segment.data)},
              {"flags", segment.flags}};
}

// The generic lambda picks the overload by element type; the bare name to_json is overloaded and
// could not be deduced as json_list's F.
Json to_json(const TileImage& tile) {
  return Json{{"physical_tile", tile.physical_tile},
              {"entry_point", tile.entry_point},
              {"command_address", tile.command_address},
              {"diagnostic_address", tile.diagnostic_address},
              {"segments", json_list(tile.segments, [](const auto& s) { return to_json(s); })}};
}

// The keys here and in region_slice_from_json must change together: the reader refuses an unknown
// key, and a key that is missing here would silently come back as the default.
Json to_json(const RegionSlice& slice) {
  return Json{{"tile", slice.tile},
              {"tile_address", slice.tile_address},
              {"file_offset", slice.file_offset},
              {"size", slice.size}};
}

Json to_json(const Binding& binding) {
  return Json{{"name", binding.name},
              {"dtype", binding.dtype},
              {"shape", json_u32_list(binding.shape)},
              {"slices", json_list(binding.slices, [](const auto& s) { return to_json(s); })}};
}

Json to_json(const HostSlice& slice) {
  return Json{{"page", slice.page},
              {"page_offset", slice.page_offset},
              {"file_offset", slice.file_offset},
              {"size", slice.size}};
}

Json to_json(const HostCall& call) {
  // One converter for both directions, as inputs and outputs hold the same slice type.
  const auto slice = [](const auto& s) { return to_json(s); };
  return Json{{"name", call.name},
              {"command", call.command},
              {"phases", call.phases},
              {"inputs", json_list(call.inputs, slice)},
              {"outputs", json_list(call.outputs, slice)},
              {"invocations", call.invocations},
              {"input_batch_ends", json_u32_list(call.input_batch_ends)},
              {"output_batch_ends", json_u32_list(call.output_batch_ends)}};
}

Json to_json(const HostExchange& exchange) {
  return Json{{"startup_mark", exchange.startup_mark},
              {"command_page", exchange.command_page},
              {"command_offset", exchange.command_offset},
              {"pages", json_list(exchange.pages,
                                  [](const HostPage& page) {
                                    // A braced list of pairs that each start with a string becomes
                                    // a JSON object, so this gives {"index": 3, "size": 8192} and
                                    // not a list of lists.
                                    return Json{{"index", page.index}, {"size", page.size}};
                                  })},
              {"attach_order", json_u32_list(exchange.attach_order)},
              {"calls", json_list(exchange.calls, [](const auto& call) { return to_json(call); })}};
}

}  // namespace

// Writes every field, including empty lists and values equal to their defaults, so reading the
// result back does not depend on what the model's defaults are at that time.
Json application_to_json(const Application& application) {
  const auto binding = [](const auto& b) { return to_json(b); };
  return Json{
      {"compiler_version", application.compiler_version},
      {"tiles", json_list(application.tiles, [](const auto& tile) { return to_json(tile); })},
      {"inputs", json_list(application.inputs, binding)},
      {"outputs", json_list(application.outputs, binding)},
      {"weights", json_list(application.weights, binding)},
      {"host_exchange", to_json(application.host_exchange)},
      {"entry_points", json_list(application.entry_points,
                                 [](const EntryPoint& entry) {
                                   return Json{{"name", entry.name},
                                               {"command", entry.command},
                                               {"external_syncs", entry.external_syncs}};
                                 })},
      {"device_config_writes",
       json_list(application.device_config_writes, [](const DeviceConfigWrite& write) {
         return Json{{"offset", write.offset}, {"value", write.value}};
       })}};
}

}  // namespace kiv::package
