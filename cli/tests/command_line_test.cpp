// What every kiv command shares on its command line: unknown commands with the nearest name,
// command groups given alone, the log options before or after the subcommand, and every missing
// option reported at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::cli {
namespace {

using testing::ProgramRun;

class CommandLineCli : public ::testing::Test {
 protected:
  ProgramRun kiv(std::vector<std::string> args, const testing::ProgramOptions& options = {}) {
    args.insert(args.begin(), KIV_PROGRAM);
    return testing::run_program(std::move(args), dir_.path(), options);
  }

  std::string package() const {
    const std::filesystem::path file = dir_ / "app.kivpkg";
    // One a device can run, so that validate has no warning to print.
    testing::write_file(file, testing::package_bytes(testing::tiles_application(64, 0x4C010, 16)));
    return file.string();
  }

  testing::TempDir dir_;
};

constexpr std::string_view kUsageLine = "Run with --help or --help-all for more information.\n";

TEST_F(CommandLineCli, AnUnknownCommandSaysSoAndSuggestsTheNearest) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"package", "shwo"}, "kiv: 'shwo' is not a kiv package command (did you mean 'show'?)\n"},
      {{"pakage", "show"}, "kiv: 'pakage' is not a kiv command (did you mean 'package'?)\n"},
      {{"device", "int", "--config", "x"},
       "kiv: 'int' is not a kiv device command (did you mean 'init'?)\n"},
      {{"frobnicate"}, "kiv: 'frobnicate' is not a kiv command\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0];
    EXPECT_EQ(run.err, c.error + std::string(kUsageLine));
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CommandLineCli, ACommandGroupAloneShowsItsHelp) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> listed;
  } cases[] = {
      {{}, {"package", "device", "run", "emulate"}},
      {{"package"}, {"show", "validate", "tile-image", "build"}},
      {{"device", "-v"}, {"init", "status"}},
      {{"config"}, {"show"}},
      {{"bootloader"}, {"inspect"}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Subcommands:\n"), std::string::npos) << run.out;
    for (const std::string& name : c.listed) {
      EXPECT_NE(run.out.find("\n  " + name + " "), std::string::npos) << name << "\n" << run.out;
    }
  }
}

TEST_F(CommandLineCli, LogOptionsWorkBeforeAndAfterTheSubcommand) {
  const std::string file = package();
  const struct {
    std::vector<std::string> args;
    std::string line_start;  // of the first line on stderr
  } cases[] = {
      {{"-v", "package", "validate", file}, " info kiv_package: "},
      {{"package", "validate", file, "-v"}, " info kiv_package: "},
      {{"package", "-v", "validate", file}, " info kiv_package: "},
      {{"--log-format", "json", "-v", "package", "validate", file}, "{\"fields\":"},
      {{"package", "validate", "--log-format", "json", file, "-v"}, "{\"fields\":"},
      {{"package", "validate", file, "-v", "-q"}, ""},
      {{"-q", "package", "validate", file}, ""},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    if (c.line_start.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(c.line_start)) << run.err;
    }
    EXPECT_EQ(run.out, file + ": valid package, 64 tile(s), 0 binding(s), 0 host call(s)\n");
  }
}

TEST_F(CommandLineCli, EveryMissingOptionIsReportedAtOnce) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"run"}, "kiv: missing --config, --package, --bootloader, --call\n"},
      {{"run", "--call", "graph", "--config", "c"}, "kiv: missing --package, --bootloader\n"},
      {{"load", "-v"}, "kiv: missing --config, --package, --bootloader\n"},
      {{"device", "init"}, "kiv: missing --config\n"},
      {{"package", "build"}, "kiv: missing DESCRIPTION, --output\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0];
    EXPECT_EQ(run.err, c.error + std::string(kUsageLine));
  }
}

}  // namespace
}  // namespace kiv::cli
