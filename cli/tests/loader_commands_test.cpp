// The kiv program's bootloader and load commands, run as a user runs them: output and exit
// codes, with `kiv load` against an emulated device through `kiv emulate`.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::driver {
namespace {

using Outcome = kiv::testing::ProgramRun;

// Runs the real executable, with the files a test writes and the emulated device's node in a
// temporary directory of its own. Loads go through kiv emulate, whose audit line in standard error
// tells the tests whether the device was opened and how it was left.
class LoaderCli : public ::testing::Test {
 protected:
  // Runs kiv with `args`; with `terminal`, its stderr is a pseudo-terminal.
  Outcome kiv(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), KIV_PROGRAM);
    return kiv::testing::run_program(std::move(args), dir_.path(), terminal);
  }

  // Writes a bootloader ELF file whose image is `bytes` bytes of value 7, and returns its path for
  // use as an argument. Sizes above 4096 are written as well; refusing them is up to kiv.
  std::string write_bootloader(const std::string& name, std::size_t bytes) const {
    kiv::testing::write_file(dir_ / name,
                             kiv::testing::bootloader_elf(std::vector<std::uint8_t>(bytes, 7)));
    return (dir_ / name).string();
  }

  // The same node is named twice: for the emulator, and for the load that opens it. The tests
  // depend on the layout: "--" is at index 3, so options inserted at begin() + 3 go to emulate,
  // while those appended at the end go to load.
  std::vector<std::string> load_args(const std::string& node, const std::string& bootloader) {
    return {"emulate",      "--device",
            node,           "--",
            KIV_PROGRAM,    "load",
            "--device",     node,
            "--config",     KIV_EXAMPLES "/example.kivcfg",
            "--package",    KIV_EXAMPLES "/example.kivpkg",
            "--bootloader", bootloader};
  }

  std::string node() const { return (dir_ / "kiv0").string(); }

  kiv::testing::TempDir dir_;
};

TEST_F(LoaderCli, InspectPrintsThePaddedImageLength) {
  const Outcome example = kiv({"bootloader", "inspect", KIV_EXAMPLES "/example-bootloader.elf"});
  EXPECT_EQ(example.status, 0);
  EXPECT_EQ(example.out, "2048\n");
  EXPECT_EQ(example.err, "");

  // 4096 bytes is the largest image accepted, and it needs no padding. The next test goes one byte
  // over.
  const Outcome full = kiv({"bootloader", "inspect", write_bootloader("full.elf", 4096)});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out, "4096\n");
}

TEST_F(LoaderCli, InspectRefusesWithTheErrorText) {
  const Outcome large = kiv({"bootloader", "inspect", write_bootloader("large.elf", 4097)});
  EXPECT_EQ(large.status, 1);
  EXPECT_EQ(large.out, "");
  EXPECT_EQ(large.err, "kiv: " + (dir_ / "large.elf").string() +
                           ": not a bootloader the loader can install (invalid device data: "
                           "bootloader exceeds descriptor area)\n");

  // What the file is, in plain words, not the ELF reader's.
  const std::vector<std::uint8_t> elf =
      kiv::testing::bootloader_elf(std::vector<std::uint8_t>(100, 7));
  // Forty bytes keep the ELF magic but are fewer than an ELF header has (52 bytes for 32-bit
  // files, 64 for 64-bit), so the file is recognised and then found incomplete.
  kiv::testing::write_file(dir_ / "cut.elf",
                           std::vector<std::uint8_t>(elf.begin(), elf.begin() + 40));
  // Two of the four magic bytes are not enough to call the file ELF, so this one gets the other
  // message.
  kiv::testing::write_file(dir_ / "short.elf", std::vector<std::uint8_t>{0x7f, 'E'});
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {KIV_EXAMPLES "/example.kivcfg", "not an ELF file"},
      {(dir_ / "short.elf").string(), "not an ELF file"},
      {(dir_ / "cut.elf").string(), "an ELF file cut short or damaged (40 bytes)"},
  };
  for (const auto& c : cases) {
    const Outcome run = kiv({"bootloader", "inspect", c.file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kiv: " + c.file + ": " + c.error + "\n");
  }
}

// These devices never reach an end of file, so the limit has to be applied while reading; a reader
// that waited for the whole file would not return.
TEST_F(LoaderCli, EndlessInputsAreRefusedNamingTheLimit) {
  const std::string config = KIV_EXAMPLES "/example.kivcfg";
  const std::string package = KIV_EXAMPLES "/example.kivpkg";
  const std::string bootloader = KIV_EXAMPLES "/example-bootloader.elf";
  const std::string too_long_bootloader =
      "kiv: /dev/urandom: more than 1048576 bytes, the limit for a bootloader file\n";
  // 8388620 is 8 MiB plus 12 bytes; the bootloader limit above is exactly 1 MiB.
  const std::string too_long_config =
      "kiv: /dev/zero: more than 8388620 bytes, the limit for a configuration image\n";
  // The load cases run without kiv emulate, so nothing has created the node. Getting the file's
  // error instead of one about the device shows that the files are read first.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bootloader", "inspect", "/dev/urandom"}, too_long_bootloader},
      {{"load", "--device", node(), "--config", config, "--package", package, "--bootloader",
        "/dev/urandom"},
       too_long_bootloader},
      {{"load", "--device", node(), "--config", "/dev/zero", "--package", package, "--bootloader",
        bootloader},
       too_long_config},
  };
  for (const auto& c : cases) {
    const Outcome run = kiv(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(LoaderCli, InspectToAFullDiskFails) {
  // The shell is needed just for the redirection: $0 is kiv and "$@" its arguments, and exec makes
  // the status kiv's own. Writes to /dev/full fail with ENOSPC, which buffered output may meet
  // only when flushed, so kiv has to check that before it exits with success.
  const Outcome run =
      kiv::testing::run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", KIV_PROGRAM,
                                 "bootloader", "inspect", KIV_EXAMPLES "/example-bootloader.elf"},
                                dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kiv: cannot write to standard output: No space left on device\n");
}

TEST_F(LoaderCli, LoadsTheExampleWithoutProgressWhenNotATerminal) {
  const Outcome run = kiv(load_args(node(), KIV_EXAMPLES "/example-bootloader.elf"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "application of 64 tiles loaded onto " + node() + "\n");
  // Standard error also carries the emulator's audit, so it is searched and not compared whole.
  EXPECT_EQ(run.err.find("loading ["), std::string::npos) << run.err;
}

TEST_F(LoaderCli, DrawsProgressOnATerminal) {
  // The pseudo-terminal is what turns the progress bar on; the arguments are those of the test
  // before.
  const Outcome run = kiv(load_args(node(), KIV_EXAMPLES "/example-bootloader.elf"), true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("loading [########################################] 64/64 tiles"),
            std::string::npos)
      << run.err;
}

TEST_F(LoaderCli, AFailedDetachIsAWarningEvenWithoutVerbosity) {
  std::vector<std::string> args = load_args(node(), KIV_EXAMPLES "/example-bootloader.elf");
  // Inserted before "--", so the emulator gets the option and fails the detach request with EIO.
  // The application is loaded by then, so the success line is still printed.
  args.insert(args.begin() + 3, {"--fail-request", "0xC008ED0C:EIO"});
  const Outcome run = kiv(args);
  EXPECT_EQ(run.out, "application of 64 tiles loaded onto " + node() + "\n");
  EXPECT_NE(run.err.find(" warn kiv_driver: host buffer detach failed index=0 "
                         "error=detach host buffer: Input/output error\n"),
            std::string::npos)
      << run.err;
}

// A package the device cannot run, or a final mark it cannot carry, is refused before the
// device is opened: kiv emulate has nothing to audit.
TEST_F(LoaderCli, RefusesWhatTheDeviceCannotRunBeforeOpeningIt) {
  package::Application unrunnable = kiv::testing::tiles_application(65, 0x4C010, 16);
  unrunnable.host_exchange.startup_mark = 0x10000;
  const std::string package = (dir_ / "unrunnable.kivpkg").string();
  kiv::testing::write_file(package, kiv::testing::package_bytes(unrunnable));
  const std::string bootloader = KIV_EXAMPLES "/example-bootloader.elf";

  // The line below overwrites the value that follows the option's name. load_args includes the
  // option, so the search cannot run off the end.
  std::vector<std::string> args = load_args(node(), bootloader);
  *(std::find(args.begin(), args.end(), "--package") + 1) = package;
  const Outcome refused = kiv(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("kiv: " + package +
                             ": cannot run on a device: tile count is not complete loader "
                             "batches (and 1 more; kiv package validate lists them)\n"),
            std::string::npos)
      << refused.err;
  // The emulator prints an audit for a process that opened the device, so its absence shows that
  // the refusal came earlier.
  EXPECT_EQ(refused.err.find("audit of process"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  args = load_args(node(), bootloader);
  // Appended after the load's own options, so it is load that parses it. A bad option value exits
  // with 2, where the bad package above exits with 1.
  args.insert(args.end(), {"--final-mark", "65536"});
  const Outcome mark = kiv(args);
  EXPECT_EQ(mark.status, 2);
  EXPECT_NE(mark.err.find("--final-mark: 65536 is not between 0 and 65535\n"), std::string::npos)
      << mark.err;
  EXPECT_EQ(mark.err.find("audit of process"), std::string::npos) << mark.err;
}

TEST_F(LoaderCli, SighupStopsALoadTheDeviceNeverAnswersAndReleasesIt) {
  std::vector<std::string> args = load_args(node(), KIV_EXAMPLES "/example-bootloader.elf");
  // Must come before the program's path is put in front, which would move "--" from index 3 to 4.
  args.insert(args.begin() + 3, {"--stall-after-batch", "0"});
  // The kiv helper takes no signal option, so this test calls run_program itself and has to add
  // the path.
  args.insert(args.begin(), KIV_PROGRAM);
  // Raises the load's verbosity for the log line that the signal below waits for. If that line is
  // reworded, the text in SignalAfter has to follow.
  args.push_back("-vv");
  kiv::testing::ProgramOptions options;
  options.signal = kiv::testing::SignalAfter{SIGHUP, "submitting application tile batch"};
  const Outcome run = kiv::testing::run_program(args, dir_.path(), options);
  // The shell's convention for death by a signal: 128 + 1 = 129.
  EXPECT_EQ(run.status, 128 + SIGHUP) << run.err;
  EXPECT_NE(run.err.find("kiv: stopped by SIGHUP\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("emulated KIV device audit of process "), std::string::npos) << run.err;
  // The audit has to be the last line and report clean, so the device was released although the
  // batch was never answered.
  EXPECT_TRUE(run.err.ends_with(": clean\n")) << run.err;
  EXPECT_EQ(run.out, "");
}

// Each file is checked as what it must be before the device is opened: a wrong one is named,
// and the device is never touched.
TEST_F(LoaderCli, AWrongFileIsRefusedByNameBeforeTheDeviceIsTouched) {
  const std::string large = write_bootloader("large.elf", 4097);
  const std::string empty = (dir_ / "empty").string();
  kiv::testing::write_file(empty, {});
  const std::string package = KIV_EXAMPLES "/example.kivpkg";
  const std::string config = KIV_EXAMPLES "/example.kivcfg";
  // Valid files given to the wrong option, an oversized bootloader, and an empty file for each
  // option, which gets wording of its own. The segment count in the Cap'n Proto message is the
  // start of the configuration image read as a message header, so it changes if the example's
  // first bytes do.
  const struct {
    std::string option;
    std::string file;
    std::string error;
  } cases[] = {
      {"--bootloader", large,
       large + ": not a bootloader the loader can install (invalid device data: bootloader "
               "exceeds descriptor area)"},
      {"--bootloader", package, package + ": not an ELF file"},
      {"--bootloader", empty, empty + ": empty, not an ELF file"},
      {"--config", package,
       package + ": not a configuration image (invalid device data: bad configuration image)"},
      {"--config", empty, empty + ": empty, not a configuration image"},
      {"--package", config,
       config + ": not a KIV package (Cap'n Proto error: message has 1129728332 segments, more "
                "than the limit of 512)"},
      {"--package", empty, empty + ": empty, not a KIV package"},
  };
  for (const auto& c : cases) {
    // Fresh arguments for each case, so one wrong file is given at a time and the other two are
    // good.
    std::vector<std::string> args = load_args(node(), KIV_EXAMPLES "/example-bootloader.elf");
    *(std::find(args.begin(), args.end(), c.option) + 1) = c.file;
    const Outcome run = kiv(args);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_NE(run.err.find("kiv: " + c.error + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("audit of process"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kiv::driver
