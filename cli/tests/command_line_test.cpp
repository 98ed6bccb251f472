// What every kiv command shares on its command line: unknown commands with the nearest name,
// command groups given alone, the log options before or after the subcommand, every missing
// option reported at once, values read from the environment, help's value names, numbers, and
// the ending error as a JSON line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::cli {
namespace {

using testing::ProgramRun;

// The tests see the program only from outside, as a process with an exit status, a stdout and a
// stderr. Most are tables of command lines run one after another in the same fixture, so the cases
// of one test share its directory and any package written there.
class CommandLineCli : public ::testing::Test {
 protected:
  // Takes the arguments by value because the program's path is put in front of them:
  // kiv({"package", "shwo"}) runs KIV_PROGRAM with those two words, and the caller's table stays
  // as it was.
  ProgramRun kiv(std::vector<std::string> args, const testing::ProgramOptions& options = {}) {
    args.insert(args.begin(), KIV_PROGRAM);
    return testing::run_program(std::move(args), dir_.path(), options);
  }

  // Writes the package under one fixed name, so a second call in the same test overwrites the
  // first. The returned path goes both into the arguments and into the expected output, which must
  // agree to the letter.
  std::string package() const {
    const std::filesystem::path file = dir_ / "app.kivpkg";
    // One a device can run, so that validate has no warning to print.
    testing::write_file(file, testing::package_bytes(testing::tiles_application(64, 0x4C010, 16)));
    return file.string();
  }

  testing::TempDir dir_;
};

// Ends the stderr of a command line that is refused with status 2. With JSON log lines the same
// sentence arrives as the hint field instead, without the newline.
constexpr std::string_view kUsageLine = "Run with --help or --help-all for more information.\n";

// The suggestion comes from the group the word was typed in, so 'shwo' is compared with the
// commands of kiv package. A word with nothing near it, such as 'frobnicate', gets no suggestion.
// What follows the unknown word ("show", "--config x") draws no error of its own.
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
    // The whole of stderr is compared, so a second message would fail the case too. The view is
    // made a string first because a std::string and a std::string_view have no operator+ before
    // C++26.
    EXPECT_EQ(run.err, c.error + std::string(kUsageLine));
    EXPECT_EQ(run.out, "");
  }
}

// A mistyped or repeated option is named in the program's words, before any option it leaves
// missing.
TEST_F(CommandLineCli, AnUnknownOrRepeatedOptionSaysSoAndSuggestsTheNearest) {
  // A package that exists, so that the option is the only thing wrong with the command lines that
  // use it.
  const std::string app = package();
  // The message names the option alone: the 5 after '--repaet' is not reported as a stray
  // argument, and '--conifg=x' is cut at the equals sign. A repeated -o is reported under its long
  // name, --output.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"run", "--config", "c", "--package", "p", "--bootloader", "b", "--call", "x", "--repaet",
        "5"},
       "kiv: '--repaet' is not an option of kiv run (did you mean '--repeat'?)\n"},
      {{"device", "init", "--conifg", "x"},
       "kiv: '--conifg' is not an option of kiv device init (did you mean '--config'?)\n"},
      {{"device", "init", "--conifg=x"},
       "kiv: '--conifg' is not an option of kiv device init (did you mean '--config'?)\n"},
      {{"package", "validate", app, "--frobnicate"},
       "kiv: '--frobnicate' is not an option of kiv package validate\n"},
      {{"package", "tile-image", app, "0", "-o", "a", "-o", "b"},
       "kiv: --output given 2 times; it takes one value\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args);
    // Labelled with the second argument, since the first is the same in several cases.
    EXPECT_EQ(run.status, 2) << c.args[1];
    EXPECT_EQ(run.err, c.error + std::string(kUsageLine));
    EXPECT_EQ(run.out, "");
  }
}

// A group without a subcommand is a request for help, not a usage error: status 0, the help on
// stdout and nothing on stderr. An option such as -v does not count as a subcommand.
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
      {{"trace"}, {"show", "diff"}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Subcommands:\n"), std::string::npos) << run.out;
    for (const std::string& name : c.listed) {
      // The newline, the two spaces and the space after the name match only the start of a row in
      // the list, so "show" inside a description does not pass for the command.
      EXPECT_NE(run.out.find("\n  " + name + " "), std::string::npos) << name << "\n" << run.out;
    }
  }
}

// The same option is tried before the group, between group and command, and after the command's
// argument. When -v and -q are both given, -q wins.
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
    // Every string starts with the empty one, so the quiet cases need an exact comparison;
    // starts_with would accept any log output there.
    if (c.line_start.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(c.line_start)) << run.err;
    }
    // The result line on stdout is the same in every case: log options change stderr only. The 64
    // tiles are those package() builds.
    EXPECT_EQ(run.out, file + ": valid package, 64 tile(s), 0 binding(s), 0 host call(s)\n");
  }
}

// The device options' variables, unset: a case sets the ones it wants.
const std::vector<std::string> kNoDeviceVariables = {"KIV_DEVICE", "KIV_CONFIG", "KIV_BOOTLOADER"};

// A variable that is set removes its option from the list, as KIV_CONFIG=c does for load. One that
// is set but empty still counts as missing, and the message then says so instead of offering the
// variable. Positional arguments are listed by their value name, without dashes.
TEST_F(CommandLineCli, EveryMissingOptionIsReportedAtOnce) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string error;
  } cases[] = {
      {{"run"},
       {},
       "kiv: missing --config (or KIV_CONFIG), --package, --bootloader (or KIV_BOOTLOADER), "
       "--call\n"},
      {{"run", "--call", "graph", "--config", "c"},
       {},
       "kiv: missing --package, --bootloader (or KIV_BOOTLOADER)\n"},
      {{"load", "-v", "--package", "p"},
       {"KIV_CONFIG=c"},
       "kiv: missing --bootloader (or KIV_BOOTLOADER)\n"},
      {{"device", "init"}, {"KIV_CONFIG="}, "kiv: missing --config (KIV_CONFIG is empty)\n"},
      {{"package", "build"}, {}, "kiv: missing DESCRIPTION, --output\n"},
  };
  for (const auto& c : cases) {
    testing::ProgramOptions options;
    // The bare names go first and the case's NAME=value entries after them, so a case can set what
    // the list unsets. Without the list, a KIV_CONFIG in the tester's own shell would drop
    // --config from the expected message.
    options.environment = kNoDeviceVariables;
    options.environment.insert(options.environment.end(), c.environment.begin(),
                               c.environment.end());
    const ProgramRun run = kiv(c.args, options);
    EXPECT_EQ(run.status, 2) << c.args[0];
    EXPECT_EQ(run.err, c.error + std::string(kUsageLine));
  }
}

TEST_F(CommandLineCli, DeviceCommandsReadTheirFilesFromTheEnvironment) {
  // Only a path in the test's directory; the test itself creates nothing there.
  const std::string node = (dir_ / "kiv0").string();
  // The emulated device answers for the node KIV_DEVICE names, as the load opens it.
  const std::vector<std::string> load = {"emulate", "--", KIV_PROGRAM, "load"};
  const std::vector<std::string> examples = {
      "KIV_DEVICE=" + node, "KIV_CONFIG=" KIV_EXAMPLES "/example.kivcfg",
      "KIV_BOOTLOADER=" KIV_EXAMPLES "/example-bootloader.elf"};
  const std::string loaded = "application of 64 tiles loaded onto " + node + "\n";
  // The second and third cases belong together. Both point KIV_CONFIG at a directory, which cannot
  // be read as a file: the third fails on it with status 1, so the second can succeed only because
  // --config was used in its place. An empty KIV_DEVICE is an error, not a fall back to the
  // default node.
  const struct {
    std::vector<std::string> args;  // after the load command's
    std::vector<std::string> environment;
    int status;
    std::string out;
    std::string error;  // the start of stderr
  } cases[] = {
      {{"--package", KIV_EXAMPLES "/example.kivpkg"}, examples, 0, loaded, ""},
      // An option wins over its variable.
      {{"--package", KIV_EXAMPLES "/example.kivpkg", "--config", KIV_EXAMPLES "/example.kivcfg"},
       {"KIV_DEVICE=" + node, "KIV_CONFIG=" + dir_.path().string(),
        "KIV_BOOTLOADER=" KIV_EXAMPLES "/example-bootloader.elf"},
       0,
       loaded,
       ""},
      {{"--package", KIV_EXAMPLES "/example.kivpkg"},
       {"KIV_DEVICE=" + node, "KIV_CONFIG=" + dir_.path().string(),
        "KIV_BOOTLOADER=" KIV_EXAMPLES "/example-bootloader.elf"},
       1,
       "",
       "kiv: " + dir_.path().string() + ": Is a directory\n"},
      {{"--package", KIV_EXAMPLES "/example.kivpkg"},
       {"KIV_DEVICE=", "KIV_CONFIG=" KIV_EXAMPLES "/example.kivcfg",
        "KIV_BOOTLOADER=" KIV_EXAMPLES "/example-bootloader.elf"},
       2,
       "",
       "kiv: KIV_DEVICE is empty: set it to a path, unset it, or give --device\n"},
  };
  for (const auto& c : cases) {
    testing::ProgramOptions options;
    // Each case sets all three device variables itself, so kNoDeviceVariables is not needed here.
    options.environment = c.environment;
    std::vector<std::string> args = load;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = kiv(args, options);
    // The status is that of the load run inside: emulate passes 1 and 2 on as they are.
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    // An empty error matches any stderr, so the successful cases do not check it.
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
  }
}

// The space after "--repeat N " and "--final-mark N " makes N the whole value name rather than the
// start of a longer one. "=poll" is the default shown after the choices.
TEST_F(CommandLineCli, HelpNamesWhatEachValueIs) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"run", "--help"},
       {"--config PATH REQUIRED", "--wait {poll,spin,yield}=poll", "--call NAME REQUIRED",
        "-i,--input PATH", "-o,--output PATH", "--repeat N "}},
      {{"load", "--help"}, {"--final-mark N "}},
      {{"emulate", "--help"},
       {"--device PATH", "--answer-delay-us MICROSECONDS", "--stall-at-phase N:P",
        "--fail-open ERRNO[@N] ..."}},
      {{"--help"}, {"--log-format {text,json} "}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string& text : c.shown) {
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
  }
  // No value is left with the parser's own type names.
  const ProgramRun all = kiv({"--help-all"});
  // The leading space ties each entry to the start of a word: " INT" does not match inside "
  // UINT", so both are listed.
  for (const char* type : {" TEXT", " UINT", " INT", " ENUM", ":{"}) {
    EXPECT_EQ(all.out.find(type), std::string::npos) << type << "\n" << all.out;
  }
}

// A bad value is reported before missing options, since run lacks all its required ones here, and
// before the package is opened, since app.kivpkg is never written. 99999999999999999999 is above
// 2^64 - 1, about 1.8e19, yet is still called out of range rather than not a number. 0x10000 is
// 65536, one past the limit.
TEST_F(CommandLineCli, ANumberThatIsNotOneSaysSo) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"run", "--repeat", "abc"}, "kiv: --repeat: abc is not a number\n"},
      {{"run", "--repeat", "12x"}, "kiv: --repeat: 12x is not a number\n"},
      {{"run", "--repeat", "0"}, "kiv: --repeat: 0 is not between 1 and 10000000\n"},
      {{"run", "--repeat", "99999999999999999999"},
       "kiv: --repeat: 99999999999999999999 is not between 1 and 10000000\n"},
      {{"load", "--final-mark", "0x10000"},
       "kiv: --final-mark: 0x10000 is not between 0 and 65535\n"},
      {{"package", "tile-image", "app.kivpkg", ""}, "kiv: TILE: an empty value is not a number\n"},
      {{"package", "tile-image", "app.kivpkg", "-1"}, "kiv: TILE: -1 is not a number\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args);
    EXPECT_EQ(run.status, 2) << c.args[1];
    EXPECT_EQ(run.err, c.error + std::string(kUsageLine));
  }
}

TEST_F(CommandLineCli, NumbersAreReadInDecimalOrHex) {
  // The package has tiles 0 to 63: 077 is tile 77, not 63 as octal would read it.
  const std::string file = package();
  // 0x3f is 3 * 16 + 15 = 63, the last tile. 077 ends with status 1 and not 2: it is a well-formed
  // number, but the package has no such tile.
  const struct {
    std::string tile;
    int status;
  } cases[] = {{"077", 1}, {"0x3f", 0}, {"63", 0}};
  for (const auto& c : cases) {
    const ProgramRun run = kiv({"package", "tile-image", file, c.tile, "-o", "/dev/null"});
    EXPECT_EQ(run.status, c.status) << c.tile << ": " << run.err;
  }
}

TEST_F(CommandLineCli, WithJsonLogLinesTheErrorThatEndsACommandIsOneToo) {
  // Neither this path nor the node below is created, so opening them fails with "No such file or
  // directory".
  const std::string missing = (dir_ / "missing.kivpkg").string();
  const std::string node = (dir_ / "no-node").string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string hint;  // empty: no hint field
  } cases[] = {
      {{"package", "show", missing, "-v"},
       1,
       missing + ": I/O error: No such file or directory",
       ""},
      {{"package", "shwo"},
       2,
       "'shwo' is not a kiv package command (did you mean 'show'?)",
       "Run with --help or --help-all for more information."},
      {{"device", "init", "--device", node, "--config", KIV_EXAMPLES "/example.kivcfg"},
       1,
       node + ": open KIV device: No such file or directory",
       "is the kernel driver loaded? `kiv emulate` runs a program against an emulated device "
       "without one"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The format comes last, after the unknown command too, and must still apply to the error
    // about that command.
    args.insert(args.end(), {"--log-format", "json"});
    const ProgramRun run = kiv(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Every line is JSON; the last one is the error.
    nlohmann::json last;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      // An assertion, because parse() would throw on a line that is not JSON. Lines before the
      // last, such as those -v may add, are checked for this alone.
      ASSERT_TRUE(nlohmann::json::accept(line)) << line;
      last = nlohmann::json::parse(line);
    }
    // If stderr was empty, last is still null and value() throws, which fails the test.
    EXPECT_EQ(last.value("level", ""), "error") << run.err;
    EXPECT_EQ(last.value("target", ""), "kiv");
    EXPECT_EQ(last.value("message", ""), c.message);
    EXPECT_TRUE(last.contains("timestamp"));
    // A missing hint reads as the empty string, which is what the first case expects.
    EXPECT_EQ(last["fields"].value("hint", ""), c.hint);
  }
}

}  // namespace
}  // namespace kiv::cli
