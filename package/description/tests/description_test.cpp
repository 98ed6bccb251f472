/*
 * Exercises the description reader and writer together and the file-backed data reader alone. A
 * filled model goes to JSON and back, both as a Json value and as text, and must compare equal.
 * Small hand-written descriptions check defaults and exact error texts, with data files served
 * from a map in memory. Only the last test touches the disk, through a temporary directory.
 */
#include "kiv/package/description.hpp"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::package {
namespace {

// Data files served from memory, by name.
DataFileReader files(std::map<std::string, std::vector<std::uint8_t>> contents) {
  // The callable owns the map, so a reader made from a temporary, as in files({}), stays usable
  // for as long as it is kept.
  return [contents = std::move(contents)](
             const std::string& name) -> std::expected<std::vector<std::uint8_t>, std::string> {
    const auto found = contents.find(name);
    if (found == contents.end()) return std::unexpected("no file " + name);
    return found->second;
  };
}

// An application that sets every field to something other than its default.
Application full_application() {
  Application application;
  application.compiler_version = "description 1";
  // The first segment has 5 data bytes for a memory_size of 16, so the two must travel
  // independently. The entry point 0xFFFFFFFF is the largest 32-bit value and must still be
  // accepted.
  application.tiles = {
      TileImage{
          .physical_tile = 2,
          .entry_point = 0xFFFFFFFF,
          .command_address = 1,
          .diagnostic_address = 2,
          .segments =
              {Segment{.address = 0x4C010, .memory_size = 16, .data = {0, 1, 2, 3, 4}, .flags = 3},
               Segment{.address = 0x4C040, .memory_size = 0}}},
      TileImage{.physical_tile = 0,
                .segments = {Segment{.address = 0x4C000, .memory_size = 3, .data = {9, 8, 7}}}}};
  // UINT64_MAX would not survive a detour through floating point or a signed integer, so it shows
  // that offsets stay unsigned 64-bit numbers all the way.
  application.inputs = {
      Binding{.name = "x",
              .dtype = "f32",
              .shape = {1, 2},
              .slices = {RegionSlice{
                  .tile = 2, .tile_address = 0x60000, .file_offset = UINT64_MAX, .size = 8}}}};
  // Only the name is set, so an empty dtype and empty lists have to make the round trip too.
  application.weights = {Binding{.name = "w"}};
  application.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 3,
      .command_offset = 4,
      .pages = {HostPage{.index = 3, .size = 8192}},
      .attach_order = {3},
      .calls = {HostCall{.name = "graph",
                         .command = 9,
                         .phases = 2,
                         .inputs = {HostSlice{.page = 3, .page_offset = 16, .size = 32}},
                         .outputs = {HostSlice{.page = 3, .page_offset = 64, .size = 16}},
                         .invocations = 2,
                         .input_batch_ends = {1}}}};
  application.entry_points = {EntryPoint{.name = "main", .command = 1}};
  application.device_config_writes = {DeviceConfigWrite{.offset = 0x100, .value = 0xFFFFFFFF}};
  return application;
}

// The data reader here knows no files, so both reads can succeed only because the writer puts
// segment data inline. Comparing a std::expected with a plain value holds only if it has a value
// and that value is equal.
TEST(Description, ModelToJsonAndBackIsTheSameModel) {
  const Application application = full_application();
  const Json json = application_to_json(application);
  // Bytes 0, 1, 2 give "AAEC"; the remaining 3 and 4 give "AwQ" and one padding character.
  EXPECT_EQ(json["tiles"][0]["segments"][0]["data"], "AAECAwQ=");
  EXPECT_EQ(json["inputs"][0]["slices"][0]["file_offset"], UINT64_MAX);
  EXPECT_EQ(application_from_json(json, files({})), application);
  EXPECT_EQ(application_from_description(json.dump(), files({})), application);
}

// Covers a segment whose only key is its data file, and a host exchange that is present but empty,
// which must equal a default-constructed one.
TEST(Description, AbsentKeysKeepTheModelsDefaults) {
  const auto application = application_from_description(
      R"({"tiles": [{"segments": [{"data_file": "a.bin"}]}], "host_exchange": {}})",
      files({{"a.bin", {5, 6}}}));
  ASSERT_TRUE(application) << application.error().message;
  EXPECT_EQ(application->compiler_version, "0.1.0");
  EXPECT_EQ(application->tiles.at(0).segments.at(0).data, (std::vector<std::uint8_t>{5, 6}));
  EXPECT_EQ(application->host_exchange, HostExchange{});
  EXPECT_EQ(application->host_exchange.calls.size(), 0u);
}

// The numeric cases sit just past the limits: 4294967296 is one more than 32 bits hold, and
// 18446744073709551616 one more than 64 bits hold. Messages are compared whole, so a change of
// wording in the reader has to be made here as well.
TEST(Description, ErrorsNameWhereTheyAre) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[]", "description: expected an object"},
      {R"({"tiles": [{"physical_tile": 1, "bogus": 2}]})", "tiles[0]: unknown field \"bogus\""},
      {R"({"tiles": [{"physical_tile": -1}]})",
       "tiles[0].physical_tile: expected an unsigned 32-bit integer"},
      {R"({"tiles": [{"physical_tile": 4294967296}]})",
       "tiles[0].physical_tile: expected an unsigned 32-bit integer"},
      {R"({"tiles": [{"physical_tile": 1.5}]})",
       "tiles[0].physical_tile: expected an unsigned 32-bit integer"},
      {R"({"tiles": {}})", "tiles: expected a list"},
      {R"({"compiler_version": 3})", "compiler_version: expected a string"},
      {R"({"tiles": [{"segments": [{"data": "AB=="}]}]})",
       "tiles[0].segments[0].data: not valid base64"},
      {R"({"tiles": [{"segments": [{"data": "", "data_file": "a"}]}]})",
       "tiles[0].segments[0]: give either data or data_file, not both"},
      {R"({"tiles": [{"segments": [{"data_file": "missing"}]}]})",
       "tiles[0].segments[0].data_file: no file missing"},
      {R"({"inputs": [{"shape": [1, -2]}]})",
       "inputs[0].shape[1]: expected an unsigned 32-bit integer"},
      {R"({"host_exchange": {"calls": [{"inputs": [{"page": "3"}]}]}})",
       "host_exchange.calls[0].inputs[0].page: expected an unsigned 32-bit integer"},
      {R"({"host_exchange": {"command_offset": 18446744073709551616}})",
       "host_exchange.command_offset: expected an unsigned 64-bit integer"},
      {R"({"entry_points": [7]})", "entry_points[0]: expected an object"},
  };
  for (const auto& c : cases) {
    const auto application = application_from_description(c.text, files({}));
    // Must be an ASSERT, since calling error() on a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(application) << c.text;
    EXPECT_EQ(application.error().message, c.message) << c.text;
  }
  // The rest of this message is the JSON library's own wording, so only the prefix is compared.
  const auto broken = application_from_description(R"({"tiles": )", files({}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("not valid JSON: ")) << broken.error().message;
}

TEST(Description, DataFilesAreReadBesideTheDescriptionUpToTileMemory) {
  testing::TempDir dir;
  const auto data = testing::pattern_bytes(4, 100);
  testing::write_file(dir / "tile.bin", data);
  {
    // Seeking to the limit and writing one byte gives a file of 638977 bytes, the smallest size
    // that is refused, without writing the bytes before it. The enclosing scope closes the stream,
    // so the size is on disk before the read.
    std::ofstream large(dir / "large.bin", std::ios::binary);
    large.seekp(static_cast<std::streamoff>(kMaxSegmentBytes));
    large.put(0);
  }
  const DataFileReader read = data_files_in(dir.path());
  EXPECT_EQ(read("tile.bin"), data);
  // 638976 is 0xE8000 - 0x4C000, the length of the tile memory window.
  EXPECT_EQ(read("large.bin").error(), "cannot read " + (dir / "large.bin").string() +
                                           ": more than 638976 bytes, the size of tile memory");
  EXPECT_EQ(read("absent.bin").error(),
            "cannot read " + (dir / "absent.bin").string() + ": No such file or directory");
  // A directory can be found but not read as a file, so this takes a different path from the
  // absent name. The last part of both messages is the system's text for the error code.
  EXPECT_EQ(read(".").error(), "cannot read " + (dir / ".").string() + ": Is a directory");
}

}  // namespace
}  // namespace kiv::package
