// `kiv package build` with an "emulated_program" and `kiv package show` of the program a
// package carries, run as a user runs them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/emulator/tile_program.hpp"
#include "kiv/package/application.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::cli {
namespace {

using emulator::kTileProgramAddress;
using emulator::Operation;
using emulator::parse_tile_program;
using emulator::ProgramCall;
using emulator::TileProgram;

using Json = nlohmann::ordered_json;

// Two tiles, pages 4 and 9 attached 9 then 4, a streaming call and an ordinary one.
Json description() {
  // Orders are deliberately unlike each other: tile 1 is listed before tile 0, so tile 0 is
  // tiles[1] in the tests, and the emulated program lists pour before fold while the host calls
  // list fold first. Tile 0's own segment lies at 315392 (0x4D000), clear of the program, which is
  // placed from 0x4C010.
  return Json::parse(R"({
    "tiles": [
      {"physical_tile": 1, "segments": [{"address": 311312, "memory_size": 4, "data": "AQIDBA=="}]},
      {"physical_tile": 0, "segments": [{"address": 315392, "memory_size": 4, "data": "AQIDBA=="}]}],
    "host_exchange": {"startup_mark": 1, "command_page": 9, "command_offset": 8,
      "pages": [{"index": 4, "size": 4096}, {"index": 9, "size": 8192}], "attach_order": [9, 4],
      "calls": [
        {"name": "fold", "command": 7, "phases": 2,
         "inputs": [{"page": 4, "page_offset": 0, "file_offset": 0, "size": 16}],
         "outputs": [{"page": 9, "page_offset": 64, "file_offset": 0, "size": 8}]},
        {"name": "pour", "command": 8, "phases": 6,
         "inputs": [{"page": 4, "page_offset": 0, "file_offset": 0, "size": 16},
                    {"page": 4, "page_offset": 0, "file_offset": 16, "size": 16}],
         "outputs": [{"page": 4, "page_offset": 0, "file_offset": 0, "size": 32}],
         "input_batch_ends": [1, 2]}]},
    "emulated_program": {"end_after_calls": 2, "calls": [
      {"name": "pour", "operation": "even_bytes", "key": 1},
      {"name": "fold", "operation": "checksum", "key": 5}]}
  })");
}

// Runs the real executable on files in one temporary directory per test. The file names are fixed,
// so a second build in a test replaces the first one's description and package.
class ProgramDescriptionCli : public ::testing::Test {
 protected:
  testing::ProgramRun kiv(std::vector<std::string> args) {
    args.insert(args.begin(), KIV_PROGRAM);
    return testing::run_program(std::move(args), dir_.path());
  }

  // Builds `json` into a package; the run's outcome.
  testing::ProgramRun build(const Json& json) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before kiv reads it.
    std::ofstream(dir_ / "description.json") << json.dump();
    return kiv({"package", "build", path("description.json"), "-o", path("built.kivpkg")});
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  testing::TempDir dir_;
};

TEST_F(ProgramDescriptionCli, BuildPutsTheProgramAtTheImageBaseOfTileZero) {
  const testing::ProgramRun built = build(description());
  ASSERT_EQ(built.status, 0) << built.err;
  const auto app = package::Application::read_file(path("built.kivpkg"));
  ASSERT_TRUE(app) << app.error().debug();
  // The package keeps the description's tile order, so physical tile 0 is the second entry.
  const package::TileImage& tile = app->tiles[1];
  ASSERT_EQ(tile.physical_tile, 0u);
  // One segment is the program and the other the description's own. This must stop the test on
  // failure, since segments[0] is indexed next.
  ASSERT_EQ(tile.segments.size(), 2u);
  EXPECT_EQ(tile.segments[0].address, kTileProgramAddress);
  // The program has no zero-filled tail: the memory it takes is exactly the bytes it carries.
  EXPECT_EQ(tile.segments[0].memory_size, tile.segments[0].data.size());

  TileProgram expected;
  // Pages follow attach_order, 9 then 4, and not the order of the description's page list.
  expected.pages = {{9, 8192}, {4, 4096}};
  expected.command_page = 9;
  expected.command_offset = 8;
  expected.end_after_calls = 2;
  ProgramCall pour;
  pour.command = 8;
  pour.phases = 6;
  pour.operation = Operation::even_bytes;
  pour.key = 1;
  // The fields are page, page offset, file offset and size. Both transfers use the start of page
  // 4, the second one taking file bytes 16 to 31.
  pour.inputs = {{4, 0, 0, 16}, {4, 0, 16, 16}};
  pour.outputs = {{4, 0, 0, 32}};
  // Each end counts the transfers up to and including its batch, so 1 and 2 put the two inputs in
  // separate batches. The fold call below gives none and keeps the default.
  pour.input_batch_ends = {1, 2};
  ProgramCall fold;
  fold.command = 7;
  fold.phases = 2;
  fold.operation = Operation::checksum;
  fold.key = 5;
  fold.inputs = {{4, 0, 0, 16}};
  fold.outputs = {{9, 64, 0, 8}};
  // Calls keep the order of emulated_program, not that of the host calls. Their commands, phases
  // and transfers come from the host call of the same name.
  expected.calls = {pour, fold};
  EXPECT_EQ(parse_tile_program(tile.segments[0].data), expected);
}

TEST_F(ProgramDescriptionCli, ShowSaysWhetherAPackageCarriesOne) {
  ASSERT_EQ(build(description()).status, 0);
  const testing::ProgramRun shown = kiv({"package", "show", path("built.kivpkg")});
  // The text searched for next runs from the end of the host calls to the bindings heading, so it
  // pins the place of the section as well as its lines. Calls appear by command number.
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Beside the host calls it answers.
  EXPECT_NE(shown.out.find("streaming, 1 invocation(s)\n"
                           "emulated tile program: 2 call(s), ends after 2 call(s) a session\n"
                           "  command 8: even_bytes with key 1, 6 phase(s)\n"
                           "  command 7: checksum with key 5, 2 phase(s)\n"
                           "bindings:"),
            std::string::npos)
      << shown.out;

  // `show --json` prints the program as tile 0's first segment: built again, nothing changes.
  const testing::ProgramRun json = kiv({"package", "show", "--json", path("built.kivpkg")});
  ASSERT_EQ(json.status, 0) << json.err;
  // The printed JSON goes back in unedited, so the build has to accept the derived part too and
  // must not place a second program.
  std::ofstream(dir_ / "again.json") << json.out;
  ASSERT_EQ(kiv({"package", "build", path("again.json"), "-o", path("again.kivpkg")}).status, 0);
  EXPECT_EQ(package::Application::read_file(path("again.kivpkg")),
            package::Application::read_file(path("built.kivpkg")));
  // Json keeps insertion order and compares it, so the order of the keys matters here as well.
  EXPECT_EQ(Json::parse(json.out)["derived"]["emulated_program"], Json::parse(R"({
    "end_after_calls": 2,
    "calls": [{"command": 8, "operation": "even_bytes", "key": 1, "phases": 6},
              {"command": 7, "operation": "checksum", "key": 5, "phases": 2}]})"));

  // Without the program, tile 0 keeps just its own segment at 0x4D000, and show has to say so
  // explicitly.
  Json without = description();
  without.erase("emulated_program");
  ASSERT_EQ(build(without).status, 0);
  EXPECT_NE(kiv({"package", "show", path("built.kivpkg")})
                .out.find("emulated tile program: none\nbindings:"),
            std::string::npos);
  EXPECT_EQ(Json::parse(kiv({"package", "show", "--json", path("built.kivpkg")})
                            .out)["derived"]["emulated_program"],
            nullptr);

  // A magic followed by a program the device would refuse.
  without["tiles"][1]["segments"][0]["address"] = kTileProgramAddress;
  without["tiles"][1]["segments"][0]["data"] = "S0lWVFBSRzEFAAAA";  // "KIVTPRG1", size 5
  without["tiles"][1]["segments"][0]["memory_size"] = 12;
  // The build accepts these bytes as ordinary segment data; it is show that reports the refusal.
  // In its message 36 is the smallest size accepted and 12 the bytes present.
  ASSERT_EQ(build(without).status, 0);
  const std::string refusal = "the program's size 5 lies outside 36 to 12 bytes";
  EXPECT_NE(kiv({"package", "show", path("built.kivpkg")})
                .out.find("emulated tile program: refused: " + refusal + "\nbindings:"),
            std::string::npos);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Json::parse(kiv({"package", "show", "--json", path("built.kivpkg")})
                            .out)["derived"]["emulated_program"],
            (Json{{"refused", refusal}}));
}

TEST_F(ProgramDescriptionCli, BuildRefusesWhatItCannotPlace) {
  // One edit to a valid description, and the message expected after the file's name.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;
  };
  // The key 1ull << 32 is one more than the largest 32-bit value. In the last case 311400 is
  // 0x4c068, inside the program's 0x4c010..0x4c118, so the error comes from the check of the
  // finished package and lacks the emulated_program prefix.
  const std::vector<Case> cases = {
      {"unknown call", [](Json& d) { d["emulated_program"]["calls"][0]["name"] = "spill"; },
       "emulated_program.calls[0].name: no host call is named \"spill\""},
      {"unknown operation",
       [](Json& d) { d["emulated_program"]["calls"][1]["operation"] = "echo"; },
       "emulated_program.calls[1].operation: expected one of xor_position, checksum, "
       "running_xor, even_bytes"},
      {"key", [](Json& d) { d["emulated_program"]["calls"][1]["key"] = 1ull << 32; },
       "emulated_program.calls[1].key: expected an unsigned 32-bit integer"},
      {"unknown field", [](Json& d) { d["emulated_program"]["pages"] = 1; },
       "emulated_program: unknown field \"pages\""},
      {"no tile 0", [](Json& d) { d["tiles"][1]["physical_tile"] = 3; },
       "emulated_program: the package has no physical tile 0 to carry it"},
      {"tile 0 segment in the way",
       [](Json& d) { d["tiles"][1]["segments"][0]["address"] = 311400; },
       "invalid package: overlapping segments on tile 0: 0x4c010..0x4c118 and 0x4c068..0x4c06c"},
  };
  for (const Case& refused : cases) {
    // A fresh description for each case keeps one edit from hiding the next.
    Json json = description();
    refused.change(json);
    const testing::ProgramRun run = build(json);
    EXPECT_EQ(run.status, 1) << refused.name;
    // Standard error is compared whole, so an additional message would fail the case too.
    EXPECT_EQ(run.err, "kiv: " + path("description.json") + ": " + refused.error + "\n")
        << refused.name;
  }
}

}  // namespace
}  // namespace kiv::cli
