// The kiv program's package commands, run as a user runs them: output, files and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/package/application.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "schema_validation.hpp"

namespace kiv::package {
namespace {

using Json = nlohmann::json;

using Outcome = testing::ProgramRun;

// Fixture for tests that start the real kiv program as a child process and check its exit status,
// its output streams and the files it leaves. A test puts its input in dir_ with write_text or
// write_package, passes full paths to kiv(), then compares the result with literal text or with
// what the package library reads back. GoogleTest constructs a new fixture for each test, so file
// names such as x.kivpkg can recur without clashing between tests.
class PackageCli : public ::testing::Test {
 protected:
  // Takes the arguments by value because the program's own path has to go in front of them:
  // kiv({"package", "show"}) runs KIV_PROGRAM with package and show after it.
  Outcome kiv(std::vector<std::string> args) {
    args.insert(args.begin(), KIV_PROGRAM);
    return testing::run_program(std::move(args), dir_.path());
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The stream is a temporary, so it is closed and its text is on disk when the statement ends,
  // before a test starts kiv. It creates no folders: a name such as sub/app.json needs sub to
  // exist already.
  void write_text(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name) << text;
  }

  // Returns the full path, ready to use as a kiv argument. It serializes with the test helper and
  // not with kiv package build, so it can also produce packages that build refuses, such as one
  // without tiles or one whose header has another schema version.
  std::string write_package(const std::string& name, const Application& application,
                            const testing::PackageHeader& header = {}) const {
    testing::write_file(dir_ / name, testing::package_bytes(application, header));
    return path(name);
  }

  testing::TempDir dir_;
};

// A description that sets every field, with segment data inline, as `show --json` prints it.
Json full_description() {
  // The values are picked to expose losses on the way through: 18446744073709551615 is the largest
  // 64-bit value and would be rounded if it passed through a double, and tile 2 stands before tile
  // 0, so sorting would show. "AAECAwQ=" is the bytes 0 to 4 in 16 bytes of memory; "/+7d" is ff
  // ee dd and uses both special characters of the standard base64 alphabet. The derived byte
  // counts, 32 and 16, equal the sizes of the call's single input and output slices.
  return Json::parse(R"({
    "format_version": 1, "schema_version": 3, "target": "kiv21",
    "compiler_version": "cli 1",
    "tiles": [
      {"physical_tile": 2, "entry_point": 4294967295, "command_address": 1, "diagnostic_address": 2,
       "segments": [{"address": 311312, "memory_size": 16, "data": "AAECAwQ=", "flags": 3},
                    {"address": 311360, "memory_size": 0, "data": "", "flags": 0}]},
      {"physical_tile": 0, "entry_point": 0, "command_address": 0, "diagnostic_address": 0,
       "segments": [{"address": 311296, "memory_size": 3, "data": "/+7d", "flags": 0}]}],
    "inputs": [{"name": "x", "dtype": "f32", "shape": [1, 2], "slices": [
      {"tile": 2, "tile_address": 393216, "file_offset": 18446744073709551615, "size": 8}]}],
    "outputs": [],
    "weights": [{"name": "w", "dtype": "", "shape": [], "slices": []}],
    "host_exchange": {"startup_mark": 1, "command_page": 3, "command_offset": 4,
      "pages": [{"index": 3, "size": 8192}], "attach_order": [3],
      "calls": [{"name": "graph", "command": 9, "phases": 2,
                 "inputs": [{"page": 3, "page_offset": 16, "file_offset": 0, "size": 32}],
                 "outputs": [{"page": 3, "page_offset": 64, "file_offset": 0, "size": 16}],
                 "invocations": 2, "input_batch_ends": [1], "output_batch_ends": []}]},
    "entry_points": [{"name": "main", "command": 1, "external_syncs": 0}],
    "device_config_writes": [{"offset": 256, "value": 4294967295}],
    "derived": {"calls": [{"name": "graph", "kind": "ordinary", "input_bytes": 32,
                           "output_bytes": 16}],
                "emulated_program": null}
  })");
}

// Round trip through both commands: JSON to package with build, package to JSON with show. A field
// that either side dropped or changed makes the two documents differ.
TEST_F(PackageCli, BuildThenShowJsonGivesTheDescriptionBack) {
  const Json description = full_description();
  write_text("app.json", description.dump());
  const Outcome build = kiv({"package", "build", path("app.json"), "-o", path("app.kivpkg")});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(build.err, "");

  const Outcome show = kiv({"package", "show", "--json", path("app.kivpkg")});
  ASSERT_EQ(show.status, 0) << show.err;
  // Compares parsed values and not text, so spacing and the order of keys do not matter, while the
  // order within arrays still does.
  EXPECT_EQ(Json::parse(show.out), description);

  // Reads the package with the library as well, because a mistake that build and show made in
  // opposite directions would cancel out in the round trip.
  const auto read = Application::read_file(path("app.kivpkg"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tiles[0].segments[0].data, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(read->inputs[0].slices[0].file_offset, 18446744073709551615ull);

  // - is standard output, as for every command that writes a file.
  const Outcome to_stdout = kiv({"package", "build", path("app.json"), "-o", "-"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  // This also requires two builds of one description to give identical bytes, since the file came
  // from the earlier run.
  EXPECT_EQ(std::vector<std::uint8_t>(to_stdout.out.begin(), to_stdout.out.end()),
            testing::read_file_bytes(path("app.kivpkg")));
  EXPECT_FALSE(std::filesystem::exists("-"));  // in the working folder
}

// A data_file name is resolved against the folder of the description: tile.bin exists only in sub,
// beside app.json, so looking for it in dir_ would fail.
TEST_F(PackageCli, BuildReadsDataFilesBesideTheDescription) {
  std::filesystem::create_directory(path("sub"));
  const auto data = testing::pattern_bytes(4, 100);
  testing::write_file(dir_ / "sub" / "tile.bin", data);
  // The segment reserves 128 bytes of memory for 100 bytes of data. The package must keep exactly
  // those 100 bytes, without padding up to memory_size.
  write_text("sub/app.json", R"({"tiles": [{"physical_tile": 1, "segments": [
      {"address": 311296, "memory_size": 128, "data_file": "tile.bin"}]}]})");
  const Outcome build = kiv({"package", "build", path("sub/app.json"), "-o", path("app.kivpkg")});
  ASSERT_EQ(build.status, 0) << build.err;
  const auto read = Application::read_file(path("app.kivpkg"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tiles.at(0).segments.at(0).data, data);
  // The description names neither a compiler version nor a host exchange, so these two checks pin
  // what build fills in for fields that are left out.
  EXPECT_EQ(read->compiler_version, "0.1.0");
  EXPECT_EQ(read->host_exchange, HostExchange{});
}

TEST_F(PackageCli, ShowValidateAndTileImage) {
  Application application = testing::tiles_application(3, 0x4C010, 200);
  // Makes memory larger than data on tile 1, so the two sizes can be told apart. The printed range
  // follows the memory size: 0x4c010 + 300 (0x12c) is 0x4c13c. The data counts stay at 200 bytes
  // for the tile and 3 * 200 = 600 in total.
  application.tiles[1].segments[0].memory_size = 300;
  const std::string file = write_package("app.kivpkg", application);

  const Outcome show = kiv({"package", "show", "--tiles", file});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("tiles: 3 (600 bytes of segment data)"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("0x4c010..0x4c13c: 200 bytes of data"), std::string::npos) << show.out;

  const Outcome validate = kiv({"package", "validate", file});
  ASSERT_EQ(validate.status, 0) << validate.err;
  EXPECT_EQ(validate.out, file + ": valid package, 3 tile(s), 0 binding(s), 0 host call(s)\n");

  // The library's image of the same tile is the reference for three ways of asking for it: no
  // --output, -o with a file, and -o with a dash.
  const auto expected = application.tile_image(1);
  ASSERT_TRUE(expected);
  const Outcome to_stdout = kiv({"package", "tile-image", file, "1"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  // Building the string from iterators keeps zero bytes, at which a C string would end.
  EXPECT_EQ(to_stdout.out, std::string(expected->begin(), expected->end()));
  const Outcome to_file = kiv({"package", "tile-image", file, "1", "-o", path("tile1.bin")});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(testing::read_file_bytes(path("tile1.bin")), *expected);
  const Outcome dash = kiv({"package", "tile-image", file, "1", "-o", "-"});
  ASSERT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, std::string(expected->begin(), expected->end()));
  EXPECT_FALSE(std::filesystem::exists("-"));  // in the working folder
}

// A package that validates but that a device cannot load or run: warnings, or with --strict a
// failure; a package that can run passes --strict without a word on stderr.
TEST_F(PackageCli, ValidateWarnsOfWhatKeepsAPackageFromRunningAndStrictFails) {
  // Two independent problems in one package, so that both have to be reported and in this order.
  // 65 tiles is one more than the 64 of the example package, which passes --strict below, and
  // 0x10000 is 65536, one above the largest mark.
  Application application = testing::tiles_application(65, 0x4C010, 16);
  application.host_exchange.startup_mark = 0x10000;
  const std::string file = write_package("app.kivpkg", application);
  // Both runs below share this text: --strict prints the same warnings, then adds a line with
  // their count, leaves out the "valid package" line on stdout and exits with 1.
  const std::string warnings =
      "kiv: warning: " + file +
      ": cannot run on a device: tile count is not complete loader batches\n"
      "kiv: warning: " +
      file + ": cannot run on a device: startup mark 65536 exceeds the largest HSP mark 65535\n";

  const Outcome warned = kiv({"package", "validate", file});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.out, file + ": valid package, 65 tile(s), 0 binding(s), 0 host call(s)\n");
  EXPECT_EQ(warned.err, warnings);

  const Outcome strict = kiv({"package", "validate", "--strict", file});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.out, "");
  EXPECT_EQ(strict.err, warnings + "kiv: " + file + ": cannot run on a device: 2 problem(s)\n");

  const std::string example = KIV_EXAMPLES "/example.kivpkg";
  const Outcome runnable = kiv({"package", "validate", "--strict", example});
  EXPECT_EQ(runnable.status, 0);
  EXPECT_EQ(runnable.out, example + ": valid package, 64 tile(s), 2 binding(s), 2 host call(s)\n");
  EXPECT_EQ(runnable.err, "");

  const Outcome help = kiv({"package", "validate", "--help"});
  EXPECT_NE(help.out.find("--strict"), std::string::npos) << help.out;
}

// The example package, shown as JSON and built again, is the same file byte for byte, with the
// emulated program tile 0 carries among its segments and described in "derived".
TEST_F(PackageCli, ShowJsonBuildsBackToTheSameBytes) {
  const std::string example = KIV_EXAMPLES "/example.kivpkg";
  const Outcome show = kiv({"package", "show", "--json", example});
  ASSERT_EQ(show.status, 0) << show.err;
  // The output goes into the file untouched, not parsed and dumped again, so build has to accept
  // the very text that show prints.
  write_text("example.json", show.out);
  const Outcome build = kiv({"package", "build", path("example.json"), "-o", path("again.kivpkg")});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(testing::read_file_bytes(path("again.kivpkg")), testing::read_file_bytes(example));

  const Json json = Json::parse(show.out);
  EXPECT_EQ(json["derived"]["calls"][1],
            Json::parse(R"({"name": "stream", "kind": "streaming", "input_bytes": 128,
                            "output_bytes": 128})"));
  EXPECT_EQ(json["derived"]["emulated_program"]["calls"][0],
            Json::parse(R"({"command": 1, "operation": "xor_position", "key": 33, "phases": 3})"));
}

// --no-data gives each segment's data size instead of its bytes; build refuses such a
// description by name and place unless the data of each segment that had any is given again.
TEST_F(PackageCli, ShowJsonWithoutDataIsRefusedByBuildUntilTheDataIsBack) {
  // Tile 1 ends up with two kinds of segment: one whose 200 bytes --no-data leaves out, and one
  // that has memory but no data and so must not be refused later.
  Application application = testing::tiles_application(2, 0x4C010, 200);
  // Memory without data: nothing of it is left out.
  application.tiles[1].segments.push_back({.address = 0x4D000, .memory_size = 64});
  const std::string file = write_package("app.kivpkg", application);
  const Outcome show = kiv({"package", "show", "--json", "--no-data", file});
  ASSERT_EQ(show.status, 0) << show.err;
  Json json = Json::parse(show.out);
  // The key data_bytes takes the place of data. Address 311312 is 0x4C010 in decimal.
  EXPECT_EQ(json["tiles"][1]["segments"][0],
            Json::parse(R"({"address": 311312, "memory_size": 200, "data_bytes": 200,
                            "flags": 0})"));
  write_text("no-data.json", json.dump());
  const Outcome refused = kiv({"package", "build", path("no-data.json"), "-o", path("x.kivpkg")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kiv: " + path("no-data.json") +
                             ": tiles[0].segments[0]: its data was left out (show --no-data); "
                             "give \"data\" or \"data_file\"\n");
  EXPECT_FALSE(std::filesystem::exists(path("x.kivpkg")));

  // Gives data back to the first segment of each tile only. The data_bytes keys stay in the JSON,
  // so build has to accept them next to data_file, and tile 1's second segment stays as show wrote
  // it.
  for (std::uint32_t tile = 0; tile < 2; ++tile) {
    const std::string name = "tile" + std::to_string(tile) + ".bin";
    testing::write_file(dir_ / name, application.tiles[tile].segments[0].data);
    json["tiles"][tile]["segments"][0]["data_file"] = name;
  }
  write_text("data-back.json", json.dump());
  const Outcome built = kiv({"package", "build", path("data-back.json"), "-o", path("y.kivpkg")});
  ASSERT_EQ(built.status, 0) << built.err;
  const auto rebuilt = Application::read_file(path("y.kivpkg"));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, application);
}

// The keys show puts around the package are checked by build, not taken on trust.
TEST_F(PackageCli, BuildRefusesAFormatSchemaOrTargetItDoesNotWrite) {
  // Each value is one step away from what kiv accepts. It is pasted into the JSON as it stands,
  // which is why the target carries its own quotes; the first case gives {"tiles":
  // [{"physical_tile": 0}], "format_version": 2}.
  const struct {
    const char* key;
    const char* value;
    std::string err;
  } cases[] = {
      {"format_version", "2", "format_version: kiv reads format 1"},
      {"schema_version", "4", "schema_version: kiv writes schema version 3"},
      {"target", "\"kiv22\"", "target: kiv writes packages for kiv21"},
  };
  for (const auto& c : cases) {
    write_text("app.json", std::string(R"({"tiles": [{"physical_tile": 0}], ")") + c.key +
                               "\": " + c.value + "}");
    const Outcome run = kiv({"package", "build", path("app.json"), "-o", path("x.kivpkg")});
    EXPECT_EQ(run.status, 1) << c.key;
    EXPECT_EQ(run.err, "kiv: " + path("app.json") + ": " + c.err + "\n");
  }
  // One check covers the whole loop, as each case names the same output file.
  EXPECT_FALSE(std::filesystem::exists(path("x.kivpkg")));
}

// Tiles in a row with the same layout share a line; a gap in the tile numbers, another entry
// point or another segment size starts a new one. --tiles lists every tile.
TEST_F(PackageCli, ShowFoldsTilesOfTheSameLayout) {
  // Each tile starts with 620 * 1024 = 634880 bytes of data, and the edits below make one
  // difference each. The order matters: after the erase, index 5 holds tile 6 and index 7 holds
  // tile 8.
  Application application = testing::tiles_application(9, 0x4C010, 620 * 1024);
  // The first segment ends at 0x4c010 + 0x9b000 = 0xe7010, so this one lies clear of it. It has
  // memory but no data, which is why tile 0 still shows 620 KiB.
  application.tiles[0].segments.push_back({.address = 0xE7800, .memory_size = 16});
  application.tiles.erase(application.tiles.begin() + 5);  // no tile 5
  application.tiles[5].entry_point = 0x4C020;              // tile 6
  // Only the data shrinks, not memory_size, and the summary line reports the data: 100 bytes. The
  // total is 7 * 634880 + 100 = 4444260 bytes, shown as 4.2 MiB.
  application.tiles[7].segments[0].data.resize(100);       // tile 8
  const std::string file = write_package("app.kivpkg", application);

  const Outcome show = kiv({"package", "show", file});
  ASSERT_EQ(show.status, 0) << show.err;
  // The expected text runs on to "host exchange:", so an extra tile line after tile 8 would fail
  // too. Tile 7 has the layout of tiles 1-4 but gets its own line, because folding joins
  // neighbours only.
  EXPECT_NE(show.out.find("tiles: 8 (4.2 MiB of segment data)\n"
                          "  tile 0: entry 0x0, 2 segments at 0x4c010, 0xe7800, 620 KiB\n"
                          "  tiles 1-4: entry 0x0, 1 segment at 0x4c010, 620 KiB\n"
                          "  tile 6: entry 0x4c020, 1 segment at 0x4c010, 620 KiB\n"
                          "  tile 7: entry 0x0, 1 segment at 0x4c010, 620 KiB\n"
                          "  tile 8: entry 0x0, 1 segment at 0x4c010, 100 bytes\n"
                          "host exchange:"),
            std::string::npos)
      << show.out;

  const Outcome every = kiv({"package", "show", "--tiles", file});
  ASSERT_EQ(every.status, 0) << every.err;
  // Tile 3 is in the middle of the folded range 1-4, so finding its own entry proves that --tiles
  // does not fold.
  EXPECT_NE(every.out.find("  tile 3: entry 0x0, command 0x0, diagnostic 0x0, 1 segment(s), "
                           "634880 bytes of data\n"
                           "    0x4c010..0xe7010: 634880 bytes of data, flags 0x0\n"),
            std::string::npos)
      << every.out;
}

// show --json, with and without segment data, and the log lines of --log-format json match
// their schemas.
TEST_F(PackageCli, JsonOutputsMatchTheirSchemas) {
  if (!testing::can_validate_schemas()) GTEST_SKIP() << "python3-jsonschema is not installed";
  const std::string example = KIV_EXAMPLES "/example.kivpkg";
  // A package with tiles but no bindings or host calls, to hold the schema against the sparse form
  // as well as the example's full one.
  const std::string plain =
      write_package("plain.kivpkg", testing::tiles_application(2, 0x4C010, 8));
  std::vector<std::string> shown;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"package", "show", "--json", example},
           {"package", "show", "--json", "--no-data", example},
           {"package", "show", "--json", plain},
       }) {
    const Outcome show = kiv(args);
    ASSERT_EQ(show.status, 0) << show.err;
    shown.push_back(show.out);
  }
  const Outcome packages = testing::validate_with_schema(dir_.path(), "package.schema.json", shown);
  EXPECT_EQ(packages.status, 0) << packages.out;

  const Outcome logged = kiv({"package", "show", "--log-format", "json", "-vvv", example});
  ASSERT_EQ(logged.status, 0) << logged.err;
  std::vector<std::string> lines;
  // Takes one line per newline and leaves out anything after the last one: "a\nb\n" gives "a" and
  // "b", then the search from position 4 finds nothing and the loop ends.
  for (std::size_t begin = 0, end; (end = logged.err.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    lines.push_back(logged.err.substr(begin, end - begin));
  }
  // Without a lower bound, a run that logged nothing would leave the schema nothing to check and
  // the test could pass on no evidence.
  EXPECT_GE(lines.size(), 3u) << logged.err;
  // The failure that ends a command is a line of the same shape.
  const Outcome failed = kiv({"package", "show", "--log-format", "json", path("missing.kivpkg")});
  ASSERT_EQ(failed.status, 1);
  // Checked before the last character is cut off, so that what goes is the newline and not part of
  // the JSON.
  ASSERT_TRUE(failed.err.ends_with("\n")) << failed.err;
  lines.push_back(failed.err.substr(0, failed.err.size() - 1));
  const Outcome log = testing::validate_with_schema(dir_.path(), "log_line.schema.json", lines);
  EXPECT_EQ(log.status, 0) << log.out;
}

// Byte counts are totals over a call's slices. The example has one ordinary and one streaming
// call, so both words for the kind are checked; the stream's 128 and 128 are the figures that show
// --json gives under derived.
TEST_F(PackageCli, ShowListsTheHostCalls) {
  const Outcome show = kiv({"package", "show", KIV_EXAMPLES "/example.kivpkg"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("host calls: 2\n"
                          "  graph: command 1, 3 phase(s), 256 input bytes in 2 slice(s), 256 "
                          "output bytes in 2 slice(s), ordinary, 1 invocation(s)\n"
                          "  stream: command 2, 10 phase(s), 128 input bytes in 2 slice(s), 128 "
                          "output bytes in 2 slice(s), streaming, 1 invocation(s)\n"),
            std::string::npos)
      << show.out;
}

// Status 1 means that the command ran and failed on its input; status 2 means that the command
// line itself was wrong. In both cases stdout stays empty, so redirected output never holds half a
// result.
TEST_F(PackageCli, FailuresPrintTheErrorAndExitWithTheirStatus) {
  const std::string valid =
      write_package("valid.kivpkg", testing::tiles_application(1, 0x4C000, 16));
  const std::string no_tiles = write_package("empty.kivpkg", Application{});
  const std::string old = write_package("old.kivpkg", testing::tiles_application(1, 0x4C000, 16),
                                        {.schema_version = 2});
  write_text("unknown.json", R"({"tiles": [{"physical_tile": 1, "bogus": 2}]})");
  write_text("negative.json", R"({"tiles": [{"physical_tile": -1}]})");
  // The length and alphabet are right, but B is 000001 and two padding characters leave only its
  // top two bits in use. The remaining 0001 should be zero, as in "AA==", so the decoder has to
  // check the unused bits to refuse this.
  write_text("base64.json", R"({"tiles": [{"segments": [{"data": "AB=="}]}]})");
  write_text("invalid.json", R"({"compiler_version": "x"})");
  write_text("broken.json", R"({"tiles": )");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or empty to check only the status
  };
  // The case of build without -o uses invalid.json, whose content alone gives status 1; status 2
  // shows that the command line is judged first. An empty or blank tile number must be refused and
  // not read as tile 0. The options --no-data without --json, and --tiles together with --json,
  // count as wrong usage.
  const Case cases[] = {
      {{"package", "show", no_tiles},
       1,
       "kiv: " + no_tiles + ": invalid package: application has no tiles\n"},
      {{"package", "validate", old},
       1,
       "kiv: " + old + ": invalid package: incompatible package header\n"},
      {{"package", "show", "--json", path("missing.kivpkg")},
       1,
       "kiv: " + path("missing.kivpkg") + ": I/O error: No such file or directory\n"},
      {{"package", "tile-image", valid, "7"}, 1, "kiv: invalid package: unknown tile 7\n"},
      {{"package", "build", path("unknown.json"), "-o", path("x.kivpkg")},
       1,
       "kiv: " + path("unknown.json") + ": tiles[0]: unknown field \"bogus\"\n"},
      {{"package", "build", path("negative.json"), "-o", path("x.kivpkg")},
       1,
       "kiv: " + path("negative.json") +
           ": tiles[0].physical_tile: expected an unsigned 32-bit integer\n"},
      {{"package", "build", path("base64.json"), "-o", path("x.kivpkg")},
       1,
       "kiv: " + path("base64.json") + ": tiles[0].segments[0].data: not valid base64\n"},
      {{"package", "build", path("invalid.json"), "-o", path("x.kivpkg")},
       1,
       "kiv: " + path("invalid.json") + ": invalid package: application has no tiles\n"},
      {{"package", "build", path("broken.json"), "-o", path("x.kivpkg")}, 1, ""},
      {{"package", "shwo"}, 2, ""},
      {{"package", "show"}, 2, ""},
      {{"package", "build", path("invalid.json")}, 2, ""},
      {{"package", "tile-image", valid, "one"}, 2, ""},
      {{"package", "tile-image", valid, ""}, 2, ""},
      {{"package", "tile-image", valid, " "}, 2, ""},
      {{"package", "show", "--no-data", valid}, 2, ""},
      {{"package", "show", "--tiles", "--json", valid}, 2, ""},
  };
  for (const Case& c : cases) {
    const Outcome run = kiv(c.args);
    const std::string name = c.args.size() > 1 ? c.args[1] : c.args[0];
    EXPECT_EQ(run.status, c.status) << name << ": " << run.err;
    // Cases with an empty text check only the status and the empty stdout, so wording that comes
    // from a parser can change without breaking them.
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err) << name;
    }
    EXPECT_EQ(run.out, "") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(path("x.kivpkg")));
}

// A file that is not a package says so first, naming the file; a description that breaks a
// package rule names its file and, for a segment, the rule.
TEST_F(PackageCli, AFileThatIsNotAPackageSaysSoByName) {
  const std::vector<std::uint8_t> package =
      testing::package_bytes(testing::tiles_application(1, 0x4C000, 16));
  testing::write_file(dir_ / "truncated.kivpkg",
                      std::vector<std::uint8_t>(package.begin(), package.begin() + 64));
  write_text("empty.kivpkg", "");
  // A Cap'n Proto message starts with its segment count minus one, as a little-endian 32-bit
  // number. The letters "hell" read that way are 0x6c6c6568 = 1819043176, hence the 1819043177
  // segments in the expected error. Changing the first four letters changes that number.
  write_text("text.kivpkg", "hello, this is text and no package at all\n");
  write_text("duplicate.json", R"({"tiles": [{"physical_tile": 0}, {"physical_tile": 0}]})");
  // Address 4096 is 0x1000, below the start of tile memory at 0x4c000; with 16 bytes of memory the
  // segment spans 0x1000..0x1010, as the error prints it.
  write_text(
      "outside.json",
      R"({"tiles": [{"physical_tile": 3, "segments": [{"address": 4096, "memory_size": 16}]}]})");
  // A duplicate tile is reported alone, though a later tile's segment breaks a rule too.
  write_text("mixed.json", R"({"tiles": [{"physical_tile": 0}, {"physical_tile": 0},
      {"physical_tile": 5, "segments": [{"address": 4096, "memory_size": 16}]}]})");
  // "AAECAw==" decodes to the four bytes 0 to 3, twice what the segment's memory_size of 2 can
  // hold.
  write_text("overfull.json", R"({"tiles": [{"physical_tile": 1, "segments": [
                                   {"address": 311296, "memory_size": 2, "data": "AAECAw=="}]}]})");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"package", "show", path("truncated.kivpkg")},
       path("truncated.kivpkg") +
           ": truncated: 64 bytes (Cap'n Proto error: message ends before the end of its last "
           "segment)"},
      {{"package", "validate", path("empty.kivpkg")},
       path("empty.kivpkg") + ": empty, not a KIV package"},
      {{"package", "show", path("text.kivpkg")},
       path("text.kivpkg") +
           ": not a KIV package (Cap'n Proto error: message has 1819043177 segments, more than "
           "the limit of 512)"},
      {{"package", "build", path("duplicate.json"), "-o", path("x.kivpkg")},
       path("duplicate.json") + ": invalid package: duplicate physical tile 0"},
      {{"package", "build", path("mixed.json"), "-o", path("x.kivpkg")},
       path("mixed.json") + ": invalid package: duplicate physical tile 0"},
      {{"package", "build", path("outside.json"), "-o", path("x.kivpkg")},
       path("outside.json") +
           ": invalid package: invalid segment on tile 3 (segment at 0x1000..0x1010 on tile 3: "
           "segments lie in tile memory, 0x4c000..0xe8000)"},
      {{"package", "build", path("overfull.json"), "-o", path("x.kivpkg")},
       path("overfull.json") +
           ": invalid package: invalid segment on tile 1 (segment at 0x4c000 on tile 1: 4 bytes "
           "of data, more than its 2 bytes of memory)"},
  };
  for (const auto& c : cases) {
    const Outcome run = kiv(c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, "kiv: " + c.err + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(path("x.kivpkg")));
}

// On Linux a directory can be opened for reading and only the read fails, so the error has to be
// caught at that point. /dev/zero has no end, so the read of a data file needs a limit: 638976
// bytes is 0xe8000 - 0x4c000, the whole of tile memory.
TEST_F(PackageCli, DirectoriesAndEndlessFilesAreRefusedByName) {
  std::filesystem::create_directory(path("dir"));
  // The relative name is resolved before it is reported, so the error gives the full path, while
  // zero.json uses an absolute path that is kept as it is.
  write_text("dir.json", R"({"tiles": [{"segments": [{"data_file": "dir"}]}]})");
  write_text("zero.json", R"({"tiles": [{"segments": [{"data_file": "/dev/zero"}]}]})");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"package", "build", path("dir"), "-o", path("x.kivpkg")},
       "kiv: " + path("dir") + ": Is a directory\n"},
      {{"package", "build", path("dir.json"), "-o", path("x.kivpkg")},
       "kiv: " + path("dir.json") + ": tiles[0].segments[0].data_file: cannot read " + path("dir") +
           ": Is a directory\n"},
      {{"package", "build", path("zero.json"), "-o", path("x.kivpkg")},
       "kiv: " + path("zero.json") +
           ": tiles[0].segments[0].data_file: cannot read /dev/zero: more than 638976 bytes, the "
           "size of tile memory\n"},
      {{"package", "validate", path("dir")},
       "kiv: " + path("dir") + ": I/O error: Is a directory\n"},
      {{"package", "validate", "/no/such/file"},
       "kiv: /no/such/file: I/O error: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = kiv(c.args);
    EXPECT_EQ(run.status, 1) << c.args[2];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(path("x.kivpkg")));
}

// Covers input that must be refused without being read to its end or followed to its full depth:
// an endless stream of zeros, 100,000 open brackets and a file over the size limit. A trailing
// comma checks that line and column are right in an ordinary mistake.
TEST_F(PackageCli, ADescriptionIsRefusedAtItsFirstByteThatCannotBeJson) {
  // The parser takes a zero byte for the end of the text.
  const std::string zero_byte =
      "not valid JSON: line 1, column 1: unexpected end of input; expected '[', '{', or a "
      "literal\n";
  // A gigabyte of zeros through a pipe: kiv stops reading at the first, so the writer is cut
  // off.
  const Outcome piped = testing::run_program(
      {"/bin/sh", "-c",
       "{ head -c 1073741824 /dev/zero; echo \"writer: $?\" >&2; } | \"$0\" package build "
       "/dev/stdin -o \"$1\"",
       KIV_PROGRAM, path("x.kivpkg")},
      dir_.path());
  // A shell pipeline ends with the status of its last command, so this is kiv's status and not the
  // writer's.
  EXPECT_EQ(piped.status, 1);
  // Only the start is compared, because the writer shares this stderr and adds its own line after
  // kiv's.
  EXPECT_TRUE(piped.err.starts_with("kiv: /dev/stdin: " + zero_byte)) << piped.err;
  // The writer's line has to be there at all, or the next check would pass without showing
  // anything. Its status is 0 only if head could write the whole gigabyte, which would mean that
  // kiv had gone on reading.
  EXPECT_NE(piped.err.find("writer: "), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("writer: 0\n"), std::string::npos) << piped.err;

  write_text("deep.json", std::string(100'000, '['));
  write_text("comma.json", "{\"format_version\": 1,\n  \"tiles\": [],\n}\n");
  // One byte past the 4 GiB limit, with no data on disk.
  write_text("long.json", "{}");
  // The shift is done in 64 bits because 4 << 30 does not fit an int. The file grows from "{}" by
  // a hole that reads as zeros, and the expected error is about size, not content.
  std::filesystem::resize_file(path("long.json"), (std::uint64_t{4} << 30) + 1);
  const struct {
    std::string file;
    std::string err;
  } cases[] = {
      {"/dev/zero", "kiv: /dev/zero: " + zero_byte},
      {path("comma.json"), "kiv: " + path("comma.json") +
                               ": not valid JSON: line 3, column 1: unexpected '}'; expected "
                               "string literal\n"},
      {path("deep.json"), "kiv: " + path("deep.json") +
                              ": more than 64 levels of nesting, the limit for a package "
                              "description\n"},
      {path("long.json"), "kiv: " + path("long.json") +
                              ": more than 4294967296 bytes, the limit for a package "
                              "description\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = kiv({"package", "build", c.file, "-o", path("x.kivpkg")});
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(path("x.kivpkg")));
}

// The size claimed in the header has to be enough for a refusal. A pipe has no file size to
// compare it with, and only 100 MiB follow, so kiv must not reserve memory for the claim or wait
// for the rest.
TEST_F(PackageCli, APipedPackageClaimingTensOfGigabytesIsRefusedAtOnce) {
  // A segment table claiming ten segments of 4 GiB each, then 100 MiB of zeros.
  std::string table = "\\011\\000\\000\\000";
  // The escapes are octal and are decoded by the shell's printf, since a program argument cannot
  // hold zero bytes. The leading 9 is the segment count minus one. Each entry is 0x20000000 words
  // of 8 bytes, which is 4 GiB. The last four zeros pad the table to 48 bytes, so the total is 10
  // * 4294967296 + 48 = 42949673008.
  for (int i = 0; i < 10; ++i) table += "\\000\\000\\000\\040";
  table += "\\000\\000\\000\\000";
  const Outcome run = testing::run_program(
      {"/bin/sh", "-c",
       "{ printf '" + table +
           "'; head -c 104857600 /dev/zero; } | \"$0\" package validate /dev/stdin",
       KIV_PROGRAM},
      dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "kiv: /dev/stdin: not a KIV package (Cap'n Proto error: message of 42949673008 bytes "
            "is larger than 2147483648 bytes, the limit for a package)\n");
}

// Writes to /dev/full fail with "No space left on device". Short output may sit in a buffer until
// the program ends, so the commands have to check the final flush too, or they would report
// success for output that nobody received.
TEST_F(PackageCli, OutputThatIsLostIsAFailure) {
  // A package a device can run, so that validate has no warning to print.
  const std::string file =
      write_package("valid.kivpkg", testing::tiles_application(64, 0x4C010, 16));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"package", "show", "--json", file},
        std::vector<std::string>{"package", "show", file},
        std::vector<std::string>{"package", "validate", file},
        std::vector<std::string>{"package", "tile-image", file, "0"}}) {
    // With sh -c the words after the script become $0 and then $@, so paths need no quoting inside
    // it. The exec replaces the shell with kiv, and the status and stderr are kiv's own.
    std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", KIV_PROGRAM};
    shell.insert(shell.end(), args.begin(), args.end());
    const Outcome run = testing::run_program(shell, dir_.path());
    EXPECT_EQ(run.status, 1) << args[1];
    EXPECT_EQ(run.err, "kiv: cannot write to standard output: No space left on device\n")
        << args[1];
  }
}

// How kiv with `args` ends with its standard output a pipe whose reading end is already closed:
// its wait status and what it wrote on stderr (a file in `dir`).
struct PipeEnd {
  // Stays -1 if the pipe cannot be made. On Linux the signal number read from that is 127, not
  // SIGPIPE, so the test fails instead of passing without a run.
  int wait_status = -1;
  std::string err;
};
// Forks by hand because the reading end must be closed before kiv writes its first byte; a shell
// pipeline would leave that to timing.
PipeEnd into_closed_pipe(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Closed before the fork, so that neither process holds a reading end. With one still open,
  // short output would fit in the pipe's buffer and no signal would come.
  close(fds[0]);
  const std::string err_path = (dir / "pipe.err").string();
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // The child leaves with _exit and not exit, so it does not flush stdio buffers or run exit
    // handlers copied from the test process. Status 127 is a normal exit, which the test tells
    // apart from death by signal.
    if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) _exit(127);
    // execv wants an array of char pointers that ends with a null pointer. The casts only satisfy
    // its signature, as it does not change the strings, and args outlives the call.
    std::vector<char*> argv{const_cast<char*>(KIV_PROGRAM)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(KIV_PROGRAM, argv.data());
    _exit(127);
  }
  close(fds[1]);
  PipeEnd end;
  // Waits before the error file is opened, so that everything the child wrote is in it.
  waitpid(child, &end.wait_status, 0);
  std::ifstream err(err_path);
  end.err.assign(std::istreambuf_iterator<char>(err), {});
  return end;
}

// When the reader has gone, as with a pager that was quit, kiv must die of SIGPIPE and print
// nothing. That differs from a full device, where it prints an error and exits with 1. The bare
// "package" case shows that text printed without a subcommand follows the same rule.
TEST_F(PackageCli, AClosedPipeEndsTheCommandQuietlyByItsSignal) {
  const std::string file =
      write_package("valid.kivpkg", testing::tiles_application(1, 0x4C000, 16));
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"package", "show", "--json", file},
           std::vector<std::string>{"package", "show", file},
           std::vector<std::string>{"package", "tile-image", file, "0"},
           std::vector<std::string>{"package"},
       }) {
    const PipeEnd end = into_closed_pipe(args, dir_.path());
    EXPECT_TRUE(WIFSIGNALED(end.wait_status) && WTERMSIG(end.wait_status) == SIGPIPE)
        << args.back() << ": wait status " << end.wait_status;
    EXPECT_EQ(end.err, "") << args.back();
  }
}

// The refusal counts as wrong usage, hence status 2. These runs call run_program directly because
// the fixture's kiv() has no way to pass the terminal option.
TEST_F(PackageCli, TileImageWritesToATerminalOnlyWhenForced) {
  const std::string file =
      write_package("valid.kivpkg", testing::tiles_application(1, 0x4C000, 16));
  testing::ProgramOptions terminal;
  terminal.stdout_on_terminal = true;
  const Outcome refused = testing::run_program({KIV_PROGRAM, "package", "tile-image", file, "0"},
                                               dir_.path(), terminal);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "kiv: not writing a tile image to a terminal: give --output FILE, redirect standard "
            "output, or add --force-terminal\n");
  const Outcome forced = testing::run_program(
      {KIV_PROGRAM, "package", "tile-image", file, "0", "--force-terminal"}, dir_.path(), terminal);
  EXPECT_EQ(forced.status, 0) << forced.err;
  // Only checked for being non-empty: a terminal may rewrite output, for example by turning a
  // newline into a carriage return and a newline, so the bytes need not equal the image.
  EXPECT_FALSE(forced.out.empty());
}

}  // namespace
}  // namespace kiv::package
