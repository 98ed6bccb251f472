// The register trace from the command line: --trace-registers on kiv load and kiv run, the
// environment variable under kiv device status, kiv trace show and diff, and the files they
// cannot write or read.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace {

using Outcome = kiv::testing::ProgramRun;

// Each test gets a fresh fixture, and so a directory of its own for the device node and the
// traces. The program runs as a child process, so a test sees what a user sees: exit status,
// output, error text and the files left behind.
class RegisterTraceCli : public ::testing::Test {
 protected:
  // Callers give only the words after the program name. The arguments are taken by value because
  // the program path is put in front of them here; `environment` holds NAME=value entries.
  Outcome kiv(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    args.insert(args.begin(), KIV_PROGRAM);
    return kiv::testing::run_program(std::move(args), dir_.path(),
                                     kiv::testing::ProgramOptions{.environment = environment});
  }

  // `command` (load or run) under kiv emulate, with `extra` options.
  Outcome emulated(const std::string& command, const std::vector<std::string>& extra) {
    // The node is named twice on purpose: before `--` it is where kiv emulate puts the device,
    // after it the device the inner program opens. With two different paths the inner program
    // would look for a device that nobody emulates.
    std::vector<std::string> args = {"emulate",      "--device",
                                     node(),         "--",
                                     KIV_PROGRAM,    command,
                                     "--device",     node(),
                                     "--config",     KIV_EXAMPLES "/example.kivcfg",
                                     "--package",    KIV_EXAMPLES "/example.kivpkg",
                                     "--bootloader", KIV_EXAMPLES "/example-bootloader.elf"};
    // Appended after the `--`, so the extra options reach the load or run and not kiv emulate.
    args.insert(args.end(), extra.begin(), extra.end());
    return kiv(std::move(args));
  }

  std::string node() const { return (dir_ / "kiv0").string(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Parses each line as a JSON document of its own, the header included as element 0. A malformed
  // line throws and fails the test; a file that cannot be opened gives an empty vector, so callers
  // have to check a count.
  std::vector<nlohmann::json> lines(const std::string& name) const {
    std::ifstream file(path(name));
    std::vector<nlohmann::json> parsed;
    for (std::string line; std::getline(file, line);) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }

  // The stream is a temporary, closed at the end of the statement, so the text is complete on disk
  // before a later kiv reads it. Binary mode keeps the bytes as given.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  kiv::testing::TempDir dir_;
};

// The variable is set for the outer kiv emulate, and the traced status command gets it by
// inheritance.
TEST_F(RegisterTraceCli, DeviceStatusOnlyReads) {
  const Outcome run = kiv(
      {"emulate", "--device", node(), "--", KIV_PROGRAM, "device", "status", "--device", node()},
      {"KIV_TRACE_REGISTERS=" + path("status.jsonl")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<nlohmann::json> records = lines("status.jsonl");
  // The header, then the two HSP registers, the autoloader and 16 windows, each read once.
  ASSERT_EQ(records.size(), 1u + 2 + 1 + 16);
  // Starts at 1 because record 0 is the header, which describes the trace and not an access. The
  // other 19 records must all be reads, as asking for the status may not change the device.
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["access"], "read") << records[i];
    EXPECT_EQ(records[i]["operation"], "status") << records[i];
  }
}

TEST_F(RegisterTraceCli, TracesOfTheSameLoadAreTheSameAndShowTheirHandshakes) {
  // Each pass starts a kiv emulate of its own, so b.jsonl is a second complete load and not the
  // continuation of the first.
  for (const std::string name : {"a.jsonl", "b.jsonl"}) {
    const Outcome run = emulated("load", {"--trace-registers", path(name)});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const Outcome same = kiv({"trace", "diff", path("a.jsonl"), path("b.jsonl")});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(same.out.starts_with("the traces are the same: ")) << same.out;

  const Outcome shown = kiv({"trace", "show", path("a.jsonl")});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The same register appears in two spellings: padded to 0x0302c in one part of the report and
  // plain 0x302c in the steps. Each part is searched for separately, so their order is not
  // checked.
  for (const std::string part :
       {"register trace, bulk detail: ", "  0x0302c ", "hsp mark\n",
        "write  0x302c (hsp mark)  0x1  load batch 0\n",
        "write  0x302c (hsp mark)  0x1  execute sentinel\n", "\nlongest waits\n"}) {
    EXPECT_NE(shown.out.find(part), std::string::npos) << part << "\n" << shown.out;
  }

  // A run goes on where the load ended: the first record past the load differs.
  const Outcome run =
      emulated("run", {"--call", "graph", "--input", KIV_EXAMPLES "/example-graph-input.bin",
                       "--output", path("answer.bin"), "--trace-registers", path("c.jsonl")});
  ASSERT_EQ(run.status, 0) << run.err;
  const Outcome differ = kiv({"trace", "diff", path("a.jsonl"), path("c.jsonl")});
  EXPECT_EQ(differ.status, 1) << differ.err;
  // Stops before the line number, which depends on how many records the load of the example
  // package wrote. The trace of the load must run out first, since a run begins with the same
  // load.
  const std::string expected_start =
      "the traces differ:\n" + path("a.jsonl") + ": (end of trace)\n" + path("c.jsonl") + " line ";
  EXPECT_TRUE(differ.out.starts_with(expected_start)) << differ.out;
  EXPECT_NE(differ.out.find("\"operation\":\"session start\""), std::string::npos) << differ.out;
}

// A wait is compared by the value it ended on: how often it read, and what it saw before the
// device answered, is timing; show sums a wait written in several records.
TEST_F(RegisterTraceCli, DiffComparesAWaitByTheValueItEndedOn) {
  const std::string header = R"({"format":"kiv register trace","version":1,"detail":"bulk"})";
  // Builds one trace line for `count` accesses in a row that saw the same value, the last of them
  // at t + count. The doubled braces are fmt's escape for the literal braces of the JSON object.
  const auto record = [](const std::string& access, const std::string& value, int t, int count) {
    return fmt::format(R"({{"t_ns":{},"operation":"final mark","access":"{}","offset":"0x302c",)"
                       R"("register":"hsp mark","value":"{}","count":{},"last_ns":{}}})"
                       "\n",
                       t, access, value, count, t + count);
  };
  // The write ahead of the wait is identical in all three traces, so a difference can come only
  // from the reads after it.
  const std::string mark = record("write", "0x1", 1, 1);
  // A long poll is several records in a row.
  write("slow.jsonl", header + "\n" + mark + record("read", "0x1", 2, 2) +
                          record("read", "0x1", 4, 38) + record("read", "0x0", 50, 1));
  // Here the first read already sees 0x0. Compared with slow.jsonl, the 40 reads of 0x1 are gone
  // and 0x0 is read twice instead of once, yet both waits end on 0x0.
  write("fast.jsonl", header + "\n" + mark + record("read", "0x0", 2, 2));
  // This wait passes through 0x0 and ends on 0x5, so a comparison by the first or the most
  // frequent value would miss the difference.
  write("wrong.jsonl",
        header + "\n" + mark + record("read", "0x0", 2, 3) + record("read", "0x5", 9, 1));
  const Outcome same = kiv({"trace", "diff", path("slow.jsonl"), path("fast.jsonl")});
  EXPECT_EQ(same.status, 0) << same.out;
  // Two steps: the write of the mark and the whole wait, although slow.jsonl holds four records
  // after its header.
  EXPECT_EQ(same.out, "the traces are the same: 2 steps\n");
  // Show counts the poll's records as one wait.
  const Outcome shown = kiv({"trace", "show", path("slow.jsonl")});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The 40 is 2 + 38, the counts of the two records that saw 0x1; the closing read of 0x0 is not
  // part of it.
  EXPECT_NE(shown.out.find("0x302c (hsp mark) held 0x1 for 40 reads from"), std::string::npos)
      << shown.out;
  const Outcome differ = kiv({"trace", "diff", path("slow.jsonl"), path("wrong.jsonl")});
  EXPECT_EQ(differ.status, 1) << differ.out;
  EXPECT_TRUE(differ.out.starts_with("the traces differ:\n" + path("slow.jsonl") + " line 5: "))
      << differ.out;
  EXPECT_NE(differ.out.find(path("wrong.jsonl") + " line 4: "), std::string::npos) << differ.out;
}

TEST_F(RegisterTraceCli, EveryWordTracesEachUploadWord) {
  const Outcome run =
      emulated("load", {"--trace-registers", path("all.jsonl"), "--trace-registers-all"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t words = 0;
  for (const nlohmann::json& record : lines("all.jsonl")) {
    // The default covers lines without a register name, such as the header, which would otherwise
    // throw.
    if (record.value("register", "") == "autoloader data") {
      EXPECT_TRUE(record.contains("value")) << record;
      ++words;
    }
  }
  // 2048 / 4 = 512 words. The exact count fails both when words are folded into one record and
  // when one is recorded twice.
  EXPECT_EQ(words, 2048u / 4);  // the example bootloader's padded image
  // Without --trace-registers the option is a usage error. None of x, y and z exists, so status 2
  // rather than 1 also shows that the options are judged before the files are opened.
  const Outcome alone = kiv(
      {"load", "--config", "x", "--package", "y", "--bootloader", "z", "--trace-registers-all"});
  EXPECT_EQ(alone.status, 2) << alone.err;
}

// A trace that cannot be created stops the command before the device is opened.
TEST_F(RegisterTraceCli, TraceFilesThatCannotBeWrittenFail) {
  // The cases fail at different points: /dev/full opens but refuses every write, a directory
  // cannot be opened for writing, and an empty path is refused as a usage error with status 2.
  const struct {
    std::string file;
    int status;
    std::string error;
  } cases[] = {
      {"/dev/full", 1, "kiv: /dev/full: write register trace: No space left on device\n"},
      {dir_.path().string(), 1,
       "kiv: " + dir_.path().string() + ": open register trace: Is a directory\n"},
      {"", 2, "kiv: --trace-registers: an empty path names no file\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = emulated("load", {"--trace-registers", c.file});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(RegisterTraceCli, UnreadableTracesGiveAClearError) {
  const std::string header = R"({"format":"kiv register trace","version":1,"detail":"bulk"})";
  // A header alone is a valid trace without records. It is the left side of each diff below, so
  // the error can come only from the other file.
  write("good.jsonl", header + "\n");
  write("not-json.jsonl", header + "\n{\"t_ns\":1,\n");
  write("not-record.jsonl", header + "\n{\"t_ns\":1,\"access\":\"poke\",\"operation\":\"x\"}\n");
  // One line of 70000 spaces is over the limit of 65536 bytes. /dev/zero below goes further: it
  // never ends and has no newline, so the reader must stop at the limit instead of looking for the
  // end of the line.
  write("long.jsonl", header + "\n" + std::string(70000, ' ') + "\n");
  write("other.jsonl", "{\"format\":\"something else\"}\n");
  write("newer.jsonl", R"({"format":"kiv register trace","version":2})"
                       "\n");
  write("empty.jsonl", "");
  // Supplies the fields that are the same in each case, so the flaw under test lies in `fields`
  // alone.
  const auto register_record = [&](const std::string& fields) {
    return header + "\n" + R"({"t_ns":1,"operation":"x",)" + fields + "}\n";
  };
  write("read-without-value.jsonl",
        register_record(R"("access":"read","offset":"0x302c","length":4,"count":3,"last_ns":9)"));
  // 0x80000 is the first offset past the window, 0x7fffc + 4.
  write("outside.jsonl", register_record(R"("access":"write","offset":"0x80000","value":"0x1")"));
  write("unaligned.jsonl", register_record(R"("access":"read","offset":"0x3","value":"0x1")"));
  // 65 characters, one more than a register name may have.
  write("long-name.jsonl",
        register_record(R"("access":"read","offset":"0x4","value":"0x1","register":")" +
                        std::string(65, 'r') + "\""));
  const std::string outside_window =
      "is not in the register window (0x0 to 0x7fffc, multiples of 4)";
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {path("not-json.jsonl"), path("not-json.jsonl") + ": line 2: not JSON"},
      {path("not-record.jsonl"),
       path("not-record.jsonl") + ": line 2: not a register trace record"},
      {path("long.jsonl"), path("long.jsonl") + ": line 2: longer than 65536 bytes"},
      {"/dev/zero", "/dev/zero: line 1: longer than 65536 bytes"},
      {dir_.path().string(), dir_.path().string() + ": Is a directory"},
      {path("absent"), path("absent") + ": No such file or directory"},
      {path("other.jsonl"), path("other.jsonl") + ": not a KIV register trace"},
      {path("newer.jsonl"),
       path("newer.jsonl") + ": register trace version 2 is not supported (this kiv reads 1)"},
      {path("empty.jsonl"), path("empty.jsonl") + ": empty, not a register trace"},
      {path("read-without-value.jsonl"),
       path("read-without-value.jsonl") + ": line 2: a read without a value"},
      {path("outside.jsonl"),
       path("outside.jsonl") + ": line 2: register offset 0x80000 " + outside_window},
      {path("unaligned.jsonl"),
       path("unaligned.jsonl") + ": line 2: register offset 0x3 " + outside_window},
      {path("long-name.jsonl"),
       path("long-name.jsonl") + ": line 2: register name longer than 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome shown = kiv({"trace", "show", c.file});
    EXPECT_EQ(shown.status, 1);
    // Compared whole, so nothing may be printed besides the one error line.
    EXPECT_EQ(shown.err, "kiv: " + c.error + "\n");
    // diff tells a trace it cannot read from one that differs.
    const Outcome diffed = kiv({"trace", "diff", path("good.jsonl"), c.file});
    EXPECT_EQ(diffed.status, 2);
    EXPECT_EQ(diffed.err, "kiv: " + c.error + "\n");
  }
}

// Text a trace holds reaches the terminal with its control characters escaped: a trace is input
// like any other, and an escape sequence in it must not drive the terminal.
TEST_F(RegisterTraceCli, ControlCharactersInATraceArePrintedEscaped) {
  const std::string header = R"({"format":"kiv register trace","version":1,"detail":"bulk"})";
  // ESC as JSON writes it, DEL and the C1 control CSI (U+009B) as they are.
  const std::string operation =
      "red \\u001b[31m del \x7f csi \xc2\x9b"
      "2J";
  // The text goes into both the operation and the register name, so each field that is printed
  // from the trace has to be escaped.
  const auto record = [&](int t, const std::string& value) {
    return fmt::format(
        R"({{"t_ns":{},"operation":"{}","access":"write","offset":"0x302c","register":"{}",)"
        R"("value":"{}"}})"
        "\n",
        t, operation, operation, value);
  };
  // The values differ so that diff has records to print; for equal traces it would give only its
  // summary, without the text under test.
  write("a.jsonl", header + "\n" + record(1, "0x1"));
  write("b.jsonl", header + "\n" + record(1, "0x2"));
  const Outcome shown = kiv({"trace", "show", path("a.jsonl")});
  const Outcome diffed = kiv({"trace", "diff", path("a.jsonl"), path("b.jsonl")});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(diffed.status, 1) << diffed.err;
  // CSI has to be looked for as its two UTF-8 bytes. The last check makes sure that the text was
  // printed in escaped form and not merely dropped.
  for (const Outcome* run : {&shown, &diffed}) {
    EXPECT_EQ(run->out.find('\x1b'), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find('\x7f'), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("\xc2\x9b"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("csi \\u009b2J"), std::string::npos) << run->out;
  }
  EXPECT_NE(shown.out.find("red \\x1b[31m del \\x7f"), std::string::npos) << shown.out;
}

}  // namespace
