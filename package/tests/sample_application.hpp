// An application that sets every field of the model, shared by the reader tests.
#pragma once

#include "kiv/package/application.hpp"
#include "kiv/testing/package_builder.hpp"

namespace kiv::package::test {

// Tests rely on particular values here, so change them together: the read event expects two tiles
// and this compiler version, a validation message expects the call name graph, and the UTF-8 test
// edits the first input, output, weight, call and entry point, so none of those lists may become
// empty.
inline Application sample_application() {
  Application application =
      testing::tiles_application(0x4C010, std::vector<std::uint32_t>{64, 200});
  application.compiler_version = "kivc 2.4.1";
  application.tiles[0].entry_point = 0x4C100;
  application.tiles[0].command_address = 0x4C200;
  application.tiles[0].diagnostic_address = 0x4C300;
  application.tiles[1].segments[0].memory_size = 0x400;
  application.tiles[1].segments[0].flags = 5;
  // A segment with neither data nor memory, which must survive the round trip instead of being
  // dropped.
  application.tiles[1].segments.push_back(Segment{.address = 0x50000, .memory_size = 0});
  // The slice covers the whole tensor: 2 by 8 values of 4 bytes are 64 bytes.
  application.inputs.push_back(
      Binding{.name = "x",
              .dtype = "f32",
              .shape = {2, 8},
              .slices = {{.tile = 0, .tile_address = 0x60000, .file_offset = 0, .size = 64}}});
  application.outputs.push_back(
      Binding{.name = "y",
              .dtype = "f16",
              .shape = {8},
              .slices = {{.tile = 1, .tile_address = 0x60000, .file_offset = 16, .size = 16}}});
  // The name ends in a valid two-byte UTF-8 character, and the empty shape and slice list must
  // read back as empty.
  application.weights.push_back(
      Binding{.name = "w\xC3\xA9", .dtype = "i8", .shape = {}, .slices = {}});
  // The attach order deliberately differs from the page order, so a reader that sorted it would
  // fail the comparison.
  application.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 0,
      .command_offset = 8,
      .pages = {{.index = 0, .size = 4096}, {.index = 1, .size = 1 << 20}},
      .attach_order = {1, 0},
      .calls = {HostCall{
          .name = "graph",
          .command = 7,
          .phases = 2,
          .inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 256},
                     {.page = 1, .page_offset = 256, .file_offset = 256, .size = 256}},
          .outputs = {{.page = 1, .page_offset = 4096, .file_offset = 0, .size = 128}},
          .invocations = 3,
          .input_batch_ends = {1, 2},
          .output_batch_ends = {1},
      }},
  };
  application.entry_points.push_back(EntryPoint{.name = "main", .command = 1, .external_syncs = 2});
  application.device_config_writes = {{.offset = 0x100, .value = 0xDEADBEEF},
                                      {.offset = 0x104, .value = 1}};
  return application;
}

}  // namespace kiv::package::test
