// kiv run, run as a user runs it against an emulated device through `kiv emulate`: the call's
// answer, binary-safe input and output, the figures of --repeat, every refusal before the
// device is touched, failures with their texts, and SIGINT/SIGTERM ending the run cleanly.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/emulator/tile_program.hpp"
#include "kiv/package/application.hpp"
#include "kiv/testing/configuration_image.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/emulated_application.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/sanitizer.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "schema_validation.hpp"

namespace {

using kiv::testing::ProgramOptions;
using kiv::testing::ProgramRun;
using kiv::testing::SignalAfter;

// The tests work out the expected output from this key with xor_position_output, independently of
// what the device returned.
constexpr std::uint32_t kGraphKey = 7;
// The key for the first call of a session. Call n, counted from 0, uses 3 + n, so the output tells
// how many calls went before it.
constexpr std::uint32_t kAgainKey = 3;
// Names go with the calls of program() by position: graph is the first, again the second.
const std::vector<std::string> kCallNames = {"graph", "again"};

// Page 0 holds the command word. "graph" XORs 256 input bytes of page 1 into 256 output bytes;
// "again" does the same with a key that grows by one with every call of the session.
kiv::emulator::TileProgram program() {
  using kiv::emulator::Operation;
  kiv::emulator::TileProgram program;
  // Page index and size in bytes. Page 1 has room for the shared input at 0 and for the two
  // outputs at 4096 and 6144, 256 bytes each, none overlapping another.
  program.pages = {{0, 4096}, {1, 8192}};
  kiv::emulator::ProgramCall graph;
  // The command number tells the calls apart on the device, so each call needs its own.
  graph.command = 1;
  graph.phases = 1;
  graph.operation = Operation::xor_position;
  graph.key = kGraphKey;
  graph.inputs = {{1, 0, 0, 256}};
  graph.outputs = {{1, 4096, 0, 256}};
  // Starts as a copy, so both calls read the same input slice and have one phase; only the fields
  // set below differ.
  kiv::emulator::ProgramCall again = graph;
  again.command = 2;
  again.operation = Operation::running_xor;
  again.key = kAgainKey;
  again.outputs = {{1, 6144, 0, 256}};
  program.calls = {graph, again};
  return program;
}

// Every byte value, newlines and zeros included.
std::vector<std::uint8_t> input_bytes() {
  std::vector<std::uint8_t> bytes(256);
  // Counts down from 255 to 0, which puts the newline (10) at index 245 and the zero at the very
  // end, where code that treats the input as text would lose it.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
  return bytes;
}

// Captured output is a std::string; as bytes it can be compared with the expected answer, zeros
// included.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// Holds what a run needs in a directory of the test's own: package, configuration, bootloader and
// input. Tests change one of these or add options, then judge the run by its status, its output
// and the audit of kiv emulate.
class RunCli : public ::testing::Test {
 protected:
  // Writes a complete set of valid files, so a test that expects a failure has to bring the one
  // thing that is wrong.
  RunCli() {
    write("app.kivpkg",
          kiv::testing::package_bytes(kiv::testing::emulated_application(program(), kCallNames)));
    write("config.kivcfg", kiv::testing::ConfigurationImageBuilder().build());
    write("bootloader.elf", kiv::testing::bootloader_elf(std::vector<std::uint8_t>(100, 7)));
    write("input.bin", input_bytes());
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    kiv::testing::write_file(dir_ / name, bytes);
  }
  std::vector<std::uint8_t> read(const std::string& name) const {
    return kiv::testing::read_file_bytes(dir_ / name);
  }

  // kiv run against an emulated device, with `emulate` options before the program; with a
  // `shell` script, /bin/sh runs it with kiv run's words as "$0" "$@".
  ProgramRun kiv_run(std::vector<std::string> args, const ProgramOptions& options = {},
                     std::vector<std::string> emulate = {}, const std::string& shell = "") {
    // The order of the words matters: options of kiv emulate must come before `--`, and everything
    // after it is the program that runs against the device.
    std::vector<std::string> command = {KIV_PROGRAM, "emulate", "--device", path("kiv0")};
    command.insert(command.end(), emulate.begin(), emulate.end());
    command.push_back("--");
    // sh -c takes the first word after the script as $0 and the rest as $@. A script ending in
    // exec "$0" "$@" therefore turns the shell itself into kiv run, which keeps the limits,
    // redirections and ignored signals set up before.
    if (!shell.empty()) command.insert(command.end(), {"/bin/sh", "-c", shell});
    command.insert(command.end(), {KIV_PROGRAM, "run", "--device", path("kiv0"), "--config",
                                   path("config.kivcfg"), "--bootloader", path("bootloader.elf")});
    // The default package is added only when the test names none, so the option is never given
    // twice.
    if (std::find(args.begin(), args.end(), "--package") == args.end()) {
      command.insert(command.end(), {"--package", path("app.kivpkg")});
    }
    command.insert(command.end(), args.begin(), args.end());
    return kiv::testing::run_program(std::move(command), dir_.path(), options);
  }

  // kiv_run's command line as shell words, for a script that runs it in the background.
  std::string kiv_run_words(const std::vector<std::string>& args) const {
    // The same command as kiv_run without emulate options or a shell. The package is always
    // app.kivpkg here, so `args` should not name another.
    std::vector<std::string> command = {KIV_PROGRAM,
                                        "emulate",
                                        "--device",
                                        path("kiv0"),
                                        "--",
                                        KIV_PROGRAM,
                                        "run",
                                        "--device",
                                        path("kiv0"),
                                        "--config",
                                        path("config.kivcfg"),
                                        "--bootloader",
                                        path("bootloader.elf"),
                                        "--package",
                                        path("app.kivpkg")};
    command.insert(command.end(), args.begin(), args.end());
    std::string words;
    // Single quotes keep the shell from splitting or expanding a word, so no word may contain a
    // single quote itself. The leading space lets the result be appended straight to a script.
    for (const std::string& word : command) words += " '" + word + "'";
    return words;
  }

  // The audit kiv emulate prints when the run let the device go with nothing left behind.
  static bool clean(const ProgramRun& run) {
    // Both texts are required. The first shows that an audit took place at all, the second its
    // verdict; a run that never opened the device prints no audit and does not count as clean.
    return run.err.find("emulated KIV device audit of process") != std::string::npos &&
           run.err.find(": clean\n") != std::string::npos;
  }

  kiv::testing::TempDir dir_;
};

TEST_F(RunCli, RunsTheCallFromAFileIntoAFile) {
  for (const auto& [input, output] : {std::pair{"--input", "--output"}, std::pair{"-i", "-o"}}) {
    SCOPED_TRACE(input);
    const ProgramRun run =
        kiv_run({"--call", "graph", input, path("input.bin"), output, path("out.bin")});
    ASSERT_EQ(run.status, 0) << run.err;
    // With an output file, nothing may appear on standard output.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read("out.bin"), kiv::testing::xor_position_output(input_bytes(), 256, kGraphKey));
    EXPECT_TRUE(clean(run)) << run.err;
  }
}

TEST_F(RunCli, EveryWaitPolicyRunsTheCallAndAnUnknownOneIsAUsageError) {
  // The policy changes how the host waits for the device and must not change the answer, so each
  // one is held to the same expected bytes and the same audit.
  for (const char* policy : {"poll", "spin", "yield"}) {
    SCOPED_TRACE(policy);
    const ProgramRun run = kiv_run({"--call", "graph", "--input", path("input.bin"), "--output",
                                    path("out.bin"), "--wait", policy});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read("out.bin"), kiv::testing::xor_position_output(input_bytes(), 256, kGraphKey));
    EXPECT_TRUE(clean(run)) << run.err;
  }
  const ProgramRun unknown = kiv_run({"--call", "graph", "--input", path("input.bin"), "--output",
                                      path("out.bin"), "--wait", "busy"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("kiv: --wait: busy is not one of poll, spin, yield\n"))
      << unknown.err;
}

TEST_F(RunCli, ReadsStandardInputAndWritesStandardOutput) {
  ProgramOptions options;
  options.stdin_file = dir_ / "input.bin";
  // No --output is given: standard output is then where the answer goes.
  const ProgramRun run = kiv_run({"--call", "graph", "--input", "-"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  // An exact comparison, so a stray log line or an added newline on standard output would fail it
  // too.
  EXPECT_EQ(bytes_of(run.out), kiv::testing::xor_position_output(input_bytes(), 256, kGraphKey));
}

// - is descriptor 0 as it stands: a file the shell read part of is read on from there.
TEST_F(RunCli, StandardInputIsReadWhereItStands) {
  // The prefix uses a single byte value, so an answer computed from the start of the file is
  // plainly wrong.
  std::vector<std::uint8_t> file(100, 0xee);
  const std::vector<std::uint8_t> input = input_bytes();
  file.insert(file.end(), input.begin(), input.end());
  write("prefixed.bin", file);
  // dd reads exactly 100 bytes, and the next command inherits the same open file with its position
  // at 100. A program that reopened or rewound its input would find 356 bytes. Error output is
  // dropped so that only the answer is compared.
  const ProgramRun run =
      kiv::testing::run_shell("{ dd bs=100 count=1 of=/dev/null 2>/dev/null; " +
                              kiv_run_words({"--call", "graph", "-i", "-"}) +
                              " 2>/dev/null; } < '" + path("prefixed.bin") + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(bytes_of(run.out), kiv::testing::xor_position_output(input, 256, kGraphKey));
}

TEST_F(RunCli, WritesToATerminalOnlyWhenForced) {
  ProgramOptions options;
  options.stdout_on_terminal = true;
  // Binary output could upset a terminal, so without --force-terminal this is a usage error. The
  // missing audit below shows that it is found before the device is opened.
  const ProgramRun refused = kiv_run({"--call", "graph", "--input", path("input.bin")}, options);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("kiv: not writing the call's output to a terminal: give --output "
                             "FILE, redirect standard output, or add --force-terminal\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("audit of process"), std::string::npos) << refused.err;

  const ProgramRun forced =
      kiv_run({"--call", "graph", "--input", path("input.bin"), "--force-terminal"}, options);
  EXPECT_EQ(forced.status, 0) << forced.err;
  // Not an exact size: a terminal may turn the newline byte in the answer into carriage return and
  // newline, which makes the captured output longer than 256 bytes.
  EXPECT_GE(forced.out.size(), 256u);
}

TEST_F(RunCli, RepeatPrintsFiguresAndKeepsTheLastOutput) {
  // The answer needs a file of its own here, because with --repeat standard output carries the
  // figures.
  const ProgramRun text = kiv_run({"--call", "again", "--input", path("input.bin"), "--repeat",
                                   "40", "--output", path("last.bin")});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string time = "[0-9.]+ (us|ms|s)";
  // The times vary between runs and are matched by shape only; the counts and sizes are fixed.
  // regex_match covers the whole output, so an extra line fails as well.
  EXPECT_TRUE(std::regex_match(
      text.out,
      std::regex("again: 40 call\\(s\\) after 3 warm-up call\\(s\\), 256 input bytes and 256 "
                 "output bytes each\n"
                 "setup: open " +
                 time + ", load " + time + ", session start " + time + "\n" + "latency: min " +
                 time + ", mean " + time + ", max " + time + ", standard deviation " + time + "\n" +
                 "percentiles: median " + time + ", p90 " + time + ", p99 " + time + ", p99.9 " +
                 time + "\n" + "throughput: [0-9]+ calls/s, [0-9.]+ MB/s of input and output\n")))
      << text.out;
  // Call 42 of the session (from 0), after the 3 warm-up calls, used the key grown by 42.
  EXPECT_EQ(read("last.bin"),
            kiv::testing::xor_position_output(input_bytes(), 256, kAgainKey + 42));
  // Standard error is not a terminal in this run, so no progress bar may be drawn into it.
  EXPECT_EQ(text.err.find("calling ["), std::string::npos);

  const ProgramRun json =
      kiv_run({"--call", "graph", "--input", path("input.bin"), "--repeat", "5", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto figures = nlohmann::json::parse(json.out);
  EXPECT_EQ(figures["format_version"], 1);
  EXPECT_EQ(figures["call"], "graph");
  EXPECT_EQ(figures["calls"], 5);
  EXPECT_EQ(figures["requested_calls"], 5);
  EXPECT_EQ(figures["warmup_calls"], 3);
  EXPECT_GT(figures["setup_ns"]["open"].get<std::int64_t>(), 0);
  EXPECT_GT(figures["setup_ns"]["load"].get<std::int64_t>(), 0);
  EXPECT_GT(figures["setup_ns"]["session_start"].get<std::int64_t>(), 0);
  EXPECT_EQ(figures["input_bytes"], 256);
  EXPECT_EQ(figures["output_bytes"], 256);
  const auto& latency = figures["latency_ns"];
  EXPECT_GT(latency["min"].get<std::int64_t>(), 0);
  // These comparisons hold for any set of times, however slow the machine: percentiles rise from
  // the minimum to the maximum, and the mean lies between the two.
  EXPECT_LE(latency["min"], latency["median"]);
  EXPECT_LE(latency["median"], latency["p90"]);
  EXPECT_LE(latency["p90"], latency["p99"]);
  EXPECT_LE(latency["p99"], latency["p99_9"]);
  EXPECT_LE(latency["p99_9"], latency["max"]);
  EXPECT_LE(latency["min"], latency["mean"]);
  EXPECT_LE(latency["mean"], latency["max"]);
  // The call times are positive, so their standard deviation cannot exceed the largest of them.
  EXPECT_LE(latency["standard_deviation"], latency["max"]);
  // The total is a sum of positive times that includes the largest one.
  EXPECT_GE(figures["total_ns"], latency["max"]);
  EXPECT_GT(figures["calls_per_second"].get<double>(), 0);
  // 512 is 256 bytes in and 256 bytes out for each call. The two rates are compared as doubles,
  // with allowance for rounding.
  EXPECT_DOUBLE_EQ(figures["bytes_per_second"].get<double>(),
                   figures["calls_per_second"].get<double>() * 512);
}

// Warm-up calls are made on the session before the counted ones: the key of "again" grows with
// every call made.
TEST_F(RunCli, WarmUpCallsAreMadeButNotCounted) {
  // `warmup` holds the extra options and `made` the number of calls they should lead to; without
  // the option it is 3.
  const struct {
    std::vector<std::string> warmup;
    std::uint32_t made;
  } cases[] = {{{}, 3}, {{"--warmup", "0"}, 0}, {{"--warmup", "7"}, 7}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--call", "again",  "--input",  path("input.bin"), "--repeat",
                                     "4",      "--json", "--output", path("last.bin")};
    args.insert(args.end(), c.warmup.begin(), c.warmup.end());
    const ProgramRun run = kiv_run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto figures = nlohmann::json::parse(run.out);
    EXPECT_EQ(figures["warmup_calls"], c.made);
    EXPECT_EQ(figures["calls"], 4);
    // The last of the 4 counted calls has index made + 3. With --warmup 7 that is 10, so its key
    // is 3 + 10 = 13; with --warmup 0 it is 3 + 3 = 6. A warm-up call made too often or left out
    // changes the output.
    EXPECT_EQ(read("last.bin"),
              kiv::testing::xor_position_output(input_bytes(), 256, kAgainKey + c.made + 3));
  }
}

// --samples holds each counted call's time in nanoseconds, the same times the figures come from;
// the figures and the log lines match their schemas.
TEST_F(RunCli, SamplesHoldTheTimesTheFiguresComeFrom) {
  // JSON figures go to standard output, JSON log lines to standard error and the samples to a
  // file, so all three can be checked from one run.
  const ProgramRun run =
      kiv_run({"--call", "graph", "--input", path("input.bin"), "--repeat", "50", "--json",
               "--samples", path("samples.txt"), "--log-format", "json", "-vv"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto figures = nlohmann::json::parse(run.out);
  const std::vector<std::uint8_t> bytes = read("samples.txt");
  std::vector<std::int64_t> samples;
  std::string line;
  for (const std::uint8_t byte : bytes) {
    if (byte != '\n') {
      line += static_cast<char>(byte);
      continue;
    }
    // A whole positive number without a sign, a fraction or a leading zero. A time of 0 would fail
    // here as well.
    ASSERT_TRUE(std::regex_match(line, std::regex("[1-9][0-9]*"))) << line;
    samples.push_back(std::stoll(line));
    line.clear();
  }
  // Anything left over would be a last line without its newline.
  EXPECT_EQ(line, "");
  ASSERT_EQ(samples.size(), 50u);
  // Compared exactly: the file and the figures hold the same integers in nanoseconds, so no
  // rounding comes between them.
  EXPECT_EQ(*std::ranges::min_element(samples), figures["latency_ns"]["min"]);
  EXPECT_EQ(*std::ranges::max_element(samples), figures["latency_ns"]["max"]);
  std::int64_t total = 0;
  for (const std::int64_t sample : samples) total += sample;
  EXPECT_EQ(total, figures["total_ns"]);

  // Without the means to validate schemas the test ends here and passes on the checks above.
  if (!kiv::testing::can_validate_schemas()) return;
  const ProgramRun valid =
      kiv::testing::validate_with_schema(dir_.path(), "run.schema.json", {run.out});
  EXPECT_EQ(valid.status, 0) << valid.out;
  // kiv emulate's own lines on stderr are not the program's log.
  std::vector<std::string> log_lines;
  std::istringstream err(run.err);
  for (std::string text; std::getline(err, text);) {
    if (text.starts_with("{")) log_lines.push_back(text);
  }
  // Makes sure that there are log lines to validate; an empty list would say nothing about the
  // format.
  EXPECT_GE(log_lines.size(), 10u) << run.err;
  const ProgramRun log =
      kiv::testing::validate_with_schema(dir_.path(), "log_line.schema.json", log_lines);
  EXPECT_EQ(log.status, 0) << log.out;
}

// On a terminal the figures end with a histogram of the call times, whose counts are the calls.
TEST_F(RunCli, DrawsAHistogramOnATerminal) {
  ProgramOptions options;
  options.stdout_on_terminal = true;
  const ProgramRun run =
      kiv_run({"--call", "graph", "--input", path("input.bin"), "--repeat", "200"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  // Matches one row: a bound with its unit, which may start with "> ", then the bar and the count
  // in group 3. The optional \r is there because a terminal ends lines with carriage return and
  // newline.
  const std::regex bin(" *(> )?[0-9.]+ (us|ms|s) #*[ ]* ([0-9]+)\r?");
  std::istringstream out(run.out);
  int bins = 0;
  int counted = 0;
  for (std::string text; std::getline(out, text);) {
    std::smatch match;
    // The figures above the histogram go through the same loop and are skipped because they do not
    // have the shape of a row.
    if (!std::regex_match(text, match, bin)) continue;
    ++bins;
    counted += std::stoi(match[3]);
  }
  EXPECT_GE(bins, 1) << run.out;
  // A sum of exactly 200 means that no call falls outside the rows and none is counted twice.
  // Warm-up calls would push it to 203.
  EXPECT_EQ(counted, 200) << run.out;
}

TEST_F(RunCli, DrawsCallProgressOnATerminal) {
  ProgramOptions options;
  options.stderr_on_terminal = true;
  const ProgramRun run =
      kiv_run({"--call", "graph", "--input", path("input.bin"), "--repeat", "30"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  // The finished bar. Its total is the 30 counted calls, without the warm-up calls made before
  // them.
  EXPECT_NE(run.err.find("calling [########################################] 30/30 calls"),
            std::string::npos)
      << run.err;
}

TEST_F(RunCli, RefusesBeforeTouchingTheDevice) {
  // One byte less and one byte more than the 256 that graph takes, to test both sides of the size
  // check.
  write("short.bin", std::vector<std::uint8_t>(255));
  write("long.bin", std::vector<std::uint8_t>(257));
  kiv::package::Application unrunnable = kiv::testing::emulated_application(program(), kCallNames);
  // 65536, one above the largest mark of 65535. The package can still be read; only running it on
  // a device is refused.
  unrunnable.host_exchange.startup_mark = 0x10000;
  write("unrunnable.kivpkg", kiv::testing::package_bytes(unrunnable));
  kiv::package::Application many = kiv::testing::emulated_application(program(), kCallNames);
  // A copy, not a reference, because the list it comes from is cleared on the next line.
  const kiv::package::HostCall first = many.host_exchange.calls.front();
  many.host_exchange.calls.clear();
  // 23 calls, so that the error message has to cut its list: it names 20, call0 to call19, and
  // sums up the other 3.
  for (int i = 0; i < 23; ++i) {
    many.host_exchange.calls.push_back(first);
    many.host_exchange.calls.back().name = fmt::format("call{}", i);
  }
  write("many.kivpkg", kiv::testing::package_bytes(many));
  // Status 1 is for a failure with files or contents, 2 for wrong usage. Some cases have a second
  // fault on purpose: the unrunnable package comes without the input that graph needs, so the
  // expected text also fixes which check comes first.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--call", "nope"},
       1,
       "kiv: " + path("app.kivpkg") + ": no host call named nope; its calls: graph, again\n"},
      {{"--call", "grahp"},
       1,
       "kiv: " + path("app.kivpkg") +
           ": no host call named grahp (did you mean 'graph'?); its calls: graph, again\n"},
      {{"--call", "nope", "--package", path("many.kivpkg")},
       1,
       "kiv: " + path("many.kivpkg") +
           ": no host call named nope; its calls: call0, call1, call2, call3, call4, call5, call6, "
           "call7, call8, call9, call10, call11, call12, call13, call14, call15, call16, call17, "
           "call18, call19 and 3 more\n"},
      {{"--call", "graph"}, 1, "kiv: graph takes 256 bytes of input; give them with --input\n"},
      {{"--call", "graph", "--input", path("short.bin")},
       1,
       "kiv: " + path("short.bin") + ": 255 bytes, but graph takes 256\n"},
      {{"--call", "graph", "--input", path("long.bin")},
       1,
       "kiv: " + path("long.bin") + ": more than 256 bytes, the limit for the input of graph\n"},
      {{"--call", "graph", "--input", path("absent.bin")},
       1,
       "kiv: " + path("absent.bin") + ": No such file or directory\n"},
      {{"--call", "graph", "--input", dir_.path().string()},
       1,
       "kiv: " + dir_.path().string() + ": Is a directory\n"},
      {{"--call", "graph", "--package", path("input.bin")}, 1, "kiv: " + path("input.bin") + ": "},
      {{"--call", "graph", "--input", path("input.bin"), "--output", path("no/out.bin")},
       1,
       "kiv: " + path("no/out.bin") + ": No such file or directory\n"},
      {{"--call", "graph", "--input", path("input.bin"), "--output", dir_.path().string()},
       1,
       "kiv: " + dir_.path().string() + ": Is a directory\n"},
      {{"--call", "graph", "--package", path("unrunnable.kivpkg")},
       1,
       "kiv: " + path("unrunnable.kivpkg") +
           ": cannot run on a device: startup mark 65536 exceeds the largest HSP mark 65535\n"},
      {{"--call", "graph", "--input", path("input.bin"), "--repeat", "3", "--output", "-"},
       2,
       "kiv: --output - cannot go with --repeat or --json: standard output carries the "
       "figures\n"},
      {{"--call", "graph", "--repeat", "0"}, 2, "--repeat: 0 is not between 1 and 10000000\n"},
      {{"--call", "graph", "--repeat", "abc"}, 2, "--repeat: abc is not a number\n"},
      {{"--call", "graph", "--warmup", "2"}, 2, "--warmup requires --repeat"},
      {{"--call", "graph", "--samples", path("s.txt")}, 2, "--samples requires --repeat"},
      {{"--call", "graph", "--input", path("input.bin"), "--repeat", "2", "--samples", "-"},
       2,
       "kiv: --samples takes a file: standard output carries the figures\n"},
      {{"--call", "graph", "--repeat", "2", "--warmup", "abc"},
       2,
       "--warmup: abc is not a number\n"},
      {{"--call", "graph", "--input", path("input.bin"), "--repeat", "2", "--samples",
        dir_.path().string()},
       1,
       "kiv: " + dir_.path().string() + ": Is a directory\n"},
      {{"--input", path("input.bin")}, 2, "kiv: missing --call\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv_run(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1];
    // Searched for anywhere in the text, because several expected errors are only the telling part
    // of a line and do not start with "kiv: ".
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // The device was never opened, so there is nothing to audit.
    EXPECT_EQ(run.err.find("audit of process"), std::string::npos) << run.err;
    // A refused run leaves standard output empty, so a pipe behind it receives nothing.
    EXPECT_EQ(run.out, "");
  }
}

// Copies of "graph" whose input or output image ends at `end`: only the slice's place in the
// image moves.
kiv::package::Application with_images_ending_at(std::uint64_t end) {
  kiv::package::Application application = kiv::testing::emulated_application(program(), kCallNames);
  kiv::package::HostCall wide = application.host_exchange.calls[0];
  // Copied before either is changed, so `wide` differs from graph only in its input and `tall`
  // only in its output.
  kiv::package::HostCall tall = wide;
  wide.name = "wide";
  // The slice keeps its 256 bytes and is moved so that it stops exactly at `end`, which must be at
  // least 256 for the unsigned subtraction. The size of the whole image follows from it although
  // the package stays small.
  wide.inputs[0].file_offset = end - 256;
  tall.name = "tall";
  tall.outputs[0].file_offset = end - 256;
  application.host_exchange.calls.push_back(wide);
  application.host_exchange.calls.push_back(tall);
  return application;
}

TEST_F(RunCli, ACallLargerThanMemoryIsRefusedBeforeReadingItsInput) {
  // 2^40 is 1099511627776 bytes, the number in both messages; the test relies on the machine
  // having less memory than that.
  write("huge.kivpkg", kiv::testing::package_bytes(with_images_ending_at(std::uint64_t{1} << 40)));
  const struct {
    std::string call;
    std::string error;
  } cases[] = {
      {"wide",
       "kiv: wide takes 1099511627776 bytes of input and gives 256 bytes of output, more "
       "than the "},
      {"tall",
       "kiv: tall takes 256 bytes of input and gives 1099511627776 bytes of output, more "
       "than the "},
  };
  for (const auto& c : cases) {
    // /dev/zero never ends, so a program that read its input before checking the size would fill
    // memory instead of failing with the message.
    const ProgramRun run =
        kiv_run({"--package", path("huge.kivpkg"), "--call", c.call, "--input", "/dev/zero"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    // The amount of memory differs between machines, so only the text around it is checked.
    EXPECT_TRUE(run.err.ends_with(" bytes of memory this machine has\n")) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The session's arena is held whole too, pages outside the attach order among them: here
// 64 TiB of them, each no larger than a page may be.
TEST_F(RunCli, HostPagesLargerThanMemoryAreRefusedBeforeTheDeviceIsOpened) {
  kiv::package::Application application = kiv::testing::emulated_application(program(), kCallNames);
  // 16384 pages of just under 4 GiB make 64 TiB less 64 MiB. The indexes start at 100 to stay
  // clear of pages 0 and 1, which the calls use, so the application is otherwise the ordinary one.
  for (std::uint32_t index = 100; index < 100 + 16384; ++index) {
    application.host_exchange.pages.push_back({index, 0xFFFFF000});
  }
  write("paged.kivpkg", kiv::testing::package_bytes(application));
  // Call and input are valid here, which leaves the pages as the only reason to refuse.
  const ProgramRun run =
      kiv_run({"--package", path("paged.kivpkg"), "--call", "graph", "--input", path("input.bin")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.err.starts_with("kiv: the application's host pages take ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(" bytes of memory this machine has\n")) << run.err;
  EXPECT_EQ(run.err.find("audit of process"), std::string::npos) << run.err;
}

TEST_F(RunCli, AnInputMemoryCannotHoldIsAFailureThatSaysSo) {
  if (kiv::testing::kUnderSanitizer) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
  }
  // 1 GiB of input for a kiv run limited to half of that: refused before a byte is read.
  write("large.kivpkg", kiv::testing::package_bytes(with_images_ending_at(std::uint64_t{1} << 30)));
  // ulimit -v counts in KiB: 524288 * 1024 = 536870912, the figure in the message. The limit is
  // set in the inner shell and kept across exec, so it binds kiv run and not kiv emulate, which is
  // already running.
  const ProgramRun run =
      kiv_run({"--package", path("large.kivpkg"), "--call", "wide", "--input", "/dev/zero"}, {}, {},
              "ulimit -v 524288; exec \"$0\" \"$@\"");
  EXPECT_EQ(run.status, 1) << run.err;
  // Equality with the complete error text also rules out an audit, so the refusal came before the
  // device was opened.
  EXPECT_EQ(run.err,
            "kiv: wide takes 1073741824 bytes of input and gives 256 bytes of output, more than "
            "the 536870912 bytes of address space this process may use (ulimit -v)\n");
}

TEST_F(RunCli, FailuresPrintTheErrorAndReleaseTheDevice) {
  // Valid arguments, so the first two failures come from the faults that kiv emulate is told to
  // inject.
  const std::vector<std::string> args = {"--call",          "graph",    "--input",
                                         path("input.bin"), "--output", path("out.bin")};
  const ProgramRun no_node = kiv_run(args, {}, {"--fail-open", "EACCES"});
  EXPECT_EQ(no_node.status, 1);
  EXPECT_NE(no_node.err.find("kiv: " + path("kiv0") + ": open KIV device: Permission denied\n"),
            std::string::npos)
      << no_node.err;

  // The second buffer attachment is the session's first page, after the load's transport.
  const ProgramRun no_page = kiv_run(args, {}, {"--fail-request", "0xC008ED0B:ENOMEM@2"});
  EXPECT_EQ(no_page.status, 1);
  // The start and the end of the message are checked separately, which leaves the words between
  // them free to change.
  EXPECT_NE(no_page.err.find("kiv: "), std::string::npos) << no_page.err;
  EXPECT_NE(no_page.err.find("Cannot allocate memory\n"), std::string::npos) << no_page.err;
  // The load is already done when this request fails, so the run has device resources to give back
  // on its way out.
  EXPECT_TRUE(clean(no_page)) << no_page.err;

  // /dev/full can be opened and fails only when written to. The error therefore comes after the
  // call has run, unlike the output paths that are refused before the device is touched.
  const ProgramRun full =
      kiv_run({"--call", "graph", "--input", path("input.bin"), "--output", "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("kiv: /dev/full: No space left on device\n"), std::string::npos)
      << full.err;
  EXPECT_TRUE(clean(full)) << full.err;
}

// The command is spelled out because the shell has to stand outside kiv emulate: the script of
// kiv_run would close descriptor 1 for the inner program only, while here both processes start
// without it.
TEST_F(RunCli, AClosedStandardOutputIsAFailure) {
  // The emulated device's own files must not take descriptor 1 once the program closed it.
  const ProgramRun run = kiv::testing::run_program({"/bin/sh",
                                                    "-c",
                                                    "exec \"$0\" \"$@\" >&-",
                                                    KIV_PROGRAM,
                                                    "emulate",
                                                    "--device",
                                                    path("kiv0"),
                                                    "--",
                                                    KIV_PROGRAM,
                                                    "run",
                                                    "--device",
                                                    path("kiv0"),
                                                    "--config",
                                                    path("config.kivcfg"),
                                                    "--bootloader",
                                                    path("bootloader.elf"),
                                                    "--package",
                                                    path("app.kivpkg"),
                                                    "--call",
                                                    "graph",
                                                    "--input",
                                                    path("input.bin")},
                                                   dir_.path(), ProgramOptions{});
  EXPECT_EQ(run.status, 1) << run.err;
  // The text for EBADF. Had another file been given the free descriptor 1, the write would have
  // gone into that file without an error.
  EXPECT_NE(run.err.find("kiv: standard output: Bad file descriptor\n"), std::string::npos)
      << run.err;
  EXPECT_TRUE(clean(run)) << run.err;
}

// Opening a file returns the lowest free descriptor, so with 0, 1 or 2 closed the next file opened
// would land there. The answer must still be right, and -vvv makes sure that there are many log
// lines to go astray.
TEST_F(RunCli, ClosedStandardDescriptorsAreNotTakenByTheDevice) {
  // Log lines go to descriptor 2: the device's node there would have them written into its
  // registers.
  for (const std::string redirections : {"2>&-", "0<&- 1>&- 2>&-"}) {
    // The redirections are applied by the inner shell and close the descriptors for kiv run alone.
    // kiv emulate keeps its own standard error, which is how the audit still reaches run.err.
    const ProgramRun run = kiv_run(
        {"--call", "graph", "--input", path("input.bin"), "--output", path("out.bin"), "-vvv"}, {},
        {}, "exec \"$0\" \"$@\" " + redirections);
    ASSERT_EQ(run.status, 0) << redirections << "\n" << run.err;
    EXPECT_EQ(read("out.bin"), kiv::testing::xor_position_output(input_bytes(), 256, kGraphKey))
        << redirections;
    EXPECT_TRUE(clean(run)) << redirections << "\n" << run.err;
  }
}

TEST_F(RunCli, PerCallEventsShowFromDebugOn) {
  // With -v the events of single calls stay hidden, and with -vv each of the 7 calls gives one
  // line per event.
  const struct {
    const char* verbosity;
    std::size_t lines_per_event;
  } cases[] = {{"-v", 0}, {"-vv", 7}};
  for (const auto& c : cases) {
    // Warm-up calls log the same events, so they are turned off; with the usual 3 the count would
    // be 10.
    const ProgramRun run = kiv_run({"--call", "graph", "--input", path("input.bin"), "--repeat",
                                    "7", "--warmup", "0", c.verbosity});
    ASSERT_EQ(run.status, 0) << run.err;
    // This event shows at both levels. In the -v case it proves that logging was on while the
    // per-call events were absent.
    EXPECT_NE(run.err.find("host exchange session started"), std::string::npos) << run.err;
    for (const std::string event :
         {"invoking host exchange call", "host exchange call completed"}) {
      std::size_t lines = 0;
      // Counts the occurrences by searching on from one character past the last match.
      for (std::size_t at = run.err.find(event); at != std::string::npos;
           at = run.err.find(event, at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, c.lines_per_event) << c.verbosity << " " << event;
    }
  }
}

// As ping does: the figures of the calls made so far, then the status of the signal, with the
// device released.
TEST_F(RunCli, SigintEndsALongRunOfCallsWithTheFiguresSoFar) {
  ProgramOptions options;
  // The signal is sent once this text has appeared, so the run is known to be past its setup. The
  // event is printed only because of the -v in the arguments.
  options.signal = SignalAfter{SIGINT, "host exchange session started"};
  // The largest count that --repeat accepts, so that the run cannot end by itself before the
  // signal arrives.
  const std::vector<std::string> run_args = {
      "--call",   "graph",    "--input",   path("input.bin"),
      "--repeat", "10000000", "--samples", path("samples.txt"),
      "-v"};
  // The signal can arrive during the warm-up calls. The text form therefore allows 0 to 3 of them,
  // and the latency, percentile and throughput lines may be missing, as they are when no counted
  // call was made.
  const struct {
    std::vector<std::string> form;
    std::string figures;  // a regular expression
  } cases[] = {
      {{},
       "graph: [0-9]+ of 10000000 call\\(s\\) after [0-3] warm-up call\\(s\\), 256 input bytes and "
       "256 output bytes each\nsetup: [^\n]*\n(latency: [^\n]*\npercentiles: [^\n]*\nthroughput: "
       "[^\n]*\n)?"},
      {{"--json"},
       "\\{\"format_version\":1,\"device\":\\{\"node\":\"[^\"]+\",\"pci_address\":null\\},"
       "\"call\":\"graph\",\"calls\":[0-9]+,"
       "\"requested_calls\":10000000,[^\n]*\\}\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = run_args;
    args.insert(args.end(), c.form.begin(), c.form.end());
    const ProgramRun run = kiv_run(args, options);
    // 128 + 2, the status a shell reports for a program ended by SIGINT.
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("kiv: stopped by SIGINT\n"), std::string::npos) << run.err;
    EXPECT_TRUE(clean(run)) << run.err;
    // The whole output must match, so the figures are printed once and are complete in spite of
    // the interruption.
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.figures))) << run.out;
    EXPECT_TRUE(std::filesystem::exists(path("samples.txt")));
  }
}

TEST_F(RunCli, AHangupIgnoredWhenTheRunStartsStaysIgnored) {
  // As under nohup: the run goes on to its last call.
  ProgramOptions options;
  options.signal = SignalAfter{SIGHUP, "host exchange session started"};
  // trap '' HUP makes the shell ignore the signal, and an ignored signal stays ignored across
  // exec. The program has to respect that when it sets up its own signal handling, or the hangup
  // would end it.
  const ProgramRun run = kiv_run({"--call", "graph", "--input", path("input.bin"), "--repeat",
                                  "300", "--output", path("out.bin"), "-v"},
                                 options, {}, "trap '' HUP; exec \"$0\" \"$@\"");
  // Status 0 and not 129 (128 + 1): the hangup had no effect on the run.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(clean(run)) << run.err;
}

TEST_F(RunCli, SignalsCutShortAWaitTheDeviceNeverAnswers) {
  // Each case makes the device fall silent at a known point, in a call or after a batch of the
  // load, and sends the signal when the log shows that the program has got there. The events need
  // -vv.
  const struct {
    std::vector<std::string> emulate;
    std::string after;  // the event after which the device stops answering
    int signal;
  } cases[] = {
      {{"--stall-at-phase", "0:0"}, "invoking host exchange call", SIGINT},
      {{"--stall-after-batch", "0"}, "submitting application tile batch", SIGTERM},
      {{"--stall-at-phase", "0:0"}, "invoking host exchange call", SIGHUP},
  };
  for (const auto& c : cases) {
    ProgramOptions options;
    options.signal = SignalAfter{c.signal, c.after};
    const ProgramRun run = kiv_run(
        {"--call", "graph", "--input", path("input.bin"), "--output", path("out.bin"), "-vv"},
        options, c.emulate);
    // 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(run.status, 128 + c.signal) << run.err;
    // sigabbrev_np returns the name without its prefix, INT for SIGINT, so SIG is added in the
    // format string.
    EXPECT_NE(run.err.find(fmt::format("kiv: stopped by SIG{}\n", sigabbrev_np(c.signal))),
              std::string::npos)
        << run.err;
    // The device never answers, so without the signal the wait would end in a timeout. Its absence
    // shows that the signal ended the wait.
    EXPECT_EQ(run.err.find("timeout"), std::string::npos) << run.err;
    // The device must be released properly even though it was stopped in the middle of its work.
    EXPECT_TRUE(clean(run)) << run.err;
  }
}

// A device that answers each phase 3 s late, longer than the grace after the signal, still
// answers: the call in hand ends with its answer, the device left with nothing in flight.
TEST_F(RunCli, SigintLetsASlowDeviceThatAnswersFinishTheCall) {
  ProgramOptions options;
  options.signal = SignalAfter{SIGINT, "invoking host exchange call"};
  // 3000000 us are the 3 s. In contrast to the stalled device of the test before, the answer does
  // come, and the program must wait for it.
  const ProgramRun run =
      kiv_run({"--call", "graph", "--input", path("input.bin"), "--output", path("out.bin"), "-vv"},
              options, {"--answer-delay-us", "3000000"});
  // The call finishes, yet the status is still that of the signal: a completed call does not turn
  // an interrupted run into a success.
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_NE(run.err.find("host exchange call completed"), std::string::npos) << run.err;
  EXPECT_TRUE(clean(run)) << run.err;
}

// A wait that is not the device's ends on a stop signal: an output FIFO nobody opens is opened
// before the device is taken, a trace FIFO without a reader is refused at once, and a second
// signal ends a run stuck writing its trace into a FIFO whose reader never reads. Each run is
// given 10 s to end after the signals before it is killed (status 137).
TEST_F(RunCli, StopSignalsEndWaitsThatAreNotTheDevices) {
  // One FIFO serves all cases in turn; each starts with no reader left from the case before.
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> call = {"--call", "graph", "--input", path("input.bin")};
  // Opening a FIFO for writing normally blocks until a reader appears, which is where the first
  // two cases wait. Opened without blocking it fails at once with "No such device or address", the
  // error expected of the trace without a reader.
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool reader;  // a reader that opens the FIFO and never reads
    int signals;  // SIGTERMs sent, 1 s and 1.5 s after the start
    int status;
    std::string error;
  } cases[] = {
      {"output", {"-o", fifo}, false, 1, 143, "was killed by signal 15"},
      {"samples", {"--repeat", "2", "--samples", fifo}, false, 1, 143, "was killed by signal 15"},
      {"trace without a reader",
       {"--trace-registers", fifo},
       false,
       0,
       1,
       "kiv: " + fifo +
           ": open register trace: No such device or address\nkiv: hint: nothing "
           "reads this FIFO yet; start its reader first\n"},
      {"trace never read",
       {"--repeat", "10000000", "--trace-registers", fifo},
       true,
       2,
       143,
       "was killed by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = call;
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string script;
    // The reader has to come first, because a trace FIFO without one is refused. sleep keeps its
    // end open and never reads, so the pipe fills up and the program blocks in a write.
    if (c.reader) script += "sleep 30 < '" + fifo + "' & reader=$!; sleep 0.2; ";
    // $! is the kiv emulate at the head of the command, so the script signals that process and
    // reports its status. Both outputs go to files, which leaves the script's own output to the
    // status line.
    script += kiv_run_words(args) + " > '" + path("out") + "' 2> '" + path("err") + "' & pid=$!; ";
    // The first signal comes after 1 s, the second half a second later.
    for (int k = 0; k < c.signals; ++k)
      script += k == 0 ? "sleep 1; kill $pid; " : "sleep 0.5; kill $pid; ";
    // Looks up to 100 times, 0.1 s apart, whether the process is still there, which gives the 10
    // s. The KILL does nothing to a run that has ended; one that hangs shows up as 137 instead of
    // blocking the whole test.
    script +=
        "i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; "
        "kill -KILL $pid 2>/dev/null; wait $pid; echo \"status $?\"; ";
    // The sleeping reader would otherwise live on for up to 30 s after its case.
    if (c.reader) script += "kill $reader 2>/dev/null; ";
    const ProgramRun run = kiv::testing::run_shell(script);
    EXPECT_EQ(run.out, fmt::format("status {}\n", c.status));
    const std::vector<std::uint8_t> err_bytes = read("err");
    const std::string err(err_bytes.begin(), err_bytes.end());
    // A slow build (a sanitizer's) may not yet be stuck in the trace's write at the first signal,
    // and then ends on it as any run does.
    EXPECT_TRUE(err.find(c.error) != std::string::npos ||
                (c.signals == 2 && err.find("kiv: stopped by SIGTERM\n") != std::string::npos))
        << err;
  }
}

TEST_F(RunCli, ADeviceThatStopsAnsweringIsNamedWithWhereToLookNext) {
  // No signal this time: the program has to give up by itself when the wait for the device runs
  // out.
  const ProgramRun run =
      kiv_run({"--call", "graph", "--input", path("input.bin"), "--output", path("out.bin")}, {},
              {"--stall-at-phase", "0:0"});
  EXPECT_EQ(run.status, 1) << run.err;
  // The message leads from the node to the call, the phase (0 of 1, the only one graph has) and
  // the register that was waited on, so the place of the stall can be read from it.
  EXPECT_NE(run.err.find("kiv: " + path("kiv0") +
                         ": the device stopped answering during call graph: device timeout: host "
                         "call graph phase 0/1: device timeout: HSP register 0x3030"),
            std::string::npos)
      << run.err;
  // The hint must carry the node of this run, so that the command can be copied as it stands.
  EXPECT_NE(run.err.find("\nkiv: hint: kiv device status --device " + path("kiv0") +
                         " shows what state it is in; run again with --trace-registers FILE to "
                         "see where it stopped (kiv trace show FILE)\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(clean(run)) << run.err;
}

TEST_F(RunCli, SigtermStopsALoadBetweenBatches) {
  // A larger application than the other tests use, so that the load is still busy when the signal
  // that follows its first batch event arrives.
  write("large.kivpkg", kiv::testing::package_bytes(
                            kiv::testing::emulated_application(program(), kCallNames, 2048)));
  ProgramOptions options;
  options.signal = SignalAfter{SIGTERM, "submitting application tile batch"};
  const ProgramRun run = kiv_run({"--package", path("large.kivpkg"), "--call", "graph", "--input",
                                  path("input.bin"), "--output", path("out.bin"), "-vv"},
                                 options);
  // 128 + 15 for SIGTERM, the same status as when a call is cut short.
  EXPECT_EQ(run.status, 143) << run.err;
  EXPECT_NE(run.err.find("kiv: stopped by SIGTERM\n"), std::string::npos) << run.err;
  // The event that would mark a finished load. Without this check a load that ran to its end and
  // stopped only afterwards would pass as well.
  EXPECT_EQ(run.err.find("application loaded"), std::string::npos) << run.err;
  EXPECT_TRUE(clean(run)) << run.err;
}

}  // namespace
