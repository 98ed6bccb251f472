// The kiv program's device and configuration commands, run as a user runs them: output,
// log lines and exit codes.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/testing/configuration_image.hpp"
#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace {

using kiv::testing::ConfigurationImageBuilder;

using Outcome = kiv::testing::ProgramRun;

// The first line of `text` that contains `part`, or nothing.
std::string line_with(const std::string& text, const std::string& part) {
  // getline drops the newline, so a JSON log line comes back ready to parse. An empty result means
  // that no line matched, which is why a caller has to check for it before it parses the line.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) return line;
  }
  return {};
}

// GoogleTest builds a new fixture for each test, so each gets its own directory and its own node
// path. Nothing exists at node() until kiv emulate is started with it, so a test that runs kiv
// directly on that path sees a missing device.
class DeviceCli : public ::testing::Test {
 protected:
  // Runs kiv with `args`, or with `kiv` false the program `args` names.
  Outcome run(std::vector<std::string> args, bool kiv = true) {
    // With `kiv` false nothing is put in front, so the first element must itself be the program to
    // start.
    if (kiv) args.insert(args.begin(), KIV_PROGRAM);
    return kiv::testing::run_program(std::move(args), dir_.path());
  }

  std::string write_image(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path goes to another process. Opening truncates, so a loop can reuse one name: a
    // 3-byte image written after a longer one leaves no old tail.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::string node() const { return (dir_ / "kiv0").string(); }

  kiv::testing::TempDir dir_;
};

// The write at 0x3030 stays in the list and in the total of 3, and is only marked as skipped.
// 0x7FFFC is the last four-byte step below 0x80000, the offset that the next test expects to be
// refused, so the two tests pin the limit from both sides.
TEST_F(DeviceCli, ConfigShowListsRecordsAndMarksSkippedHspWrites) {
  const std::string image = write_image("good.kivcfg", ConfigurationImageBuilder()
                                                           .record(0x1000, 1)
                                                           .record(0x3030, 0xFFFF)
                                                           .record(0x7FFFC, 0xA)
                                                           .build());
  const Outcome shown = run({"config", "show", image});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "record  offset    value\n"
            "     0  0x1000    0x00000001\n"
            "     1  0x3030    0x0000ffff  HSP write, skipped by replay\n"
            "     2  0x7fffc   0x0000000a\n"
            "register writes: 3, HSP writes skipped by replay: 1\n");
  EXPECT_EQ(shown.err, "");
}

TEST_F(DeviceCli, ConfigShowReportsWhatReplayWouldRefuse) {
  // An image without records is valid, so the one changed byte is the sole reason for the refusal.
  // The index needs an image of at least eight bytes.
  auto bad_magic = ConfigurationImageBuilder().build();
  bad_magic[7] = '!';
  // The cases fail at different depths: the leading bytes, a file too short to hold them, no
  // bytes, a size that disagrees with the announced count of 2, and an offset out of range.
  // Records count from zero, so the bad second record is reported as record 1.
  const struct {
    std::vector<std::uint8_t> image;
    std::string error;
  } cases[] = {
      {bad_magic, "not a configuration image (invalid device data: bad configuration image)"},
      {{'K', 'I', 'V'}, "not a configuration image (invalid device data: bad configuration image)"},
      {{}, "empty, not a configuration image"},
      {ConfigurationImageBuilder().announce(2).record(0x1000, 1).build(),
       "not a configuration image (invalid device data: bad configuration image size)"},
      {ConfigurationImageBuilder().record(0x1000, 1).record(0x80000, 2).build(),
       "record 1: invalid device data: configuration offset 0x80000"},
  };
  for (const auto& c : cases) {
    const std::string image = write_image("bad.kivcfg", c.image);
    const Outcome shown = run({"config", "show", image});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err, "kiv: " + image + ": " + c.error + "\n");
    // device init names the file too, and never opens the device for it.
    const Outcome init = run({"device", "init", "--device", node(), "--config", image});
    EXPECT_EQ(init.status, 1);
    // No device exists at node(), so an init that opened the device first would report the missing
    // node. Getting the image's error, equal to the one from config show, proves that the image is
    // checked before the device is touched.
    EXPECT_EQ(init.err, "kiv: " + image + ": " + c.error + "\n");
    // In the last case record 0 is good and still not printed: config show has to check the whole
    // image before it writes its table.
    EXPECT_EQ(shown.out, "");
  }
  const Outcome missing = run({"config", "show", (dir_ / "absent.kivcfg").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "kiv: " + (dir_ / "absent.kivcfg").string() + ": No such file or directory\n");
}

TEST_F(DeviceCli, EndlessConfigurationImagesAreRefusedNamingTheLimit) {
  const std::string error =
      "kiv: /dev/zero: more than 8388620 bytes, the limit for a configuration image\n";
  // /dev/zero never ends, so a reader that collected the whole file before checking its size would
  // not return. Both commands have to stop at the limit, and init again does so before it looks
  // for the absent node.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "show", "/dev/zero"},
        std::vector<std::string>{"device", "init", "--device", node(), "--config", "/dev/zero"}}) {
    // The local variable hides the member function of the same name, so the call needs this->.
    const Outcome run = this->run(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, error);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(DeviceCli, ConfigShowToAFullDiskFails) {
  const std::string image =
      write_image("good.kivcfg", ConfigurationImageBuilder().record(0x1000, 1).build());
  // The shell takes KIV_PROGRAM as $0 and the remaining words as $@, so the image path needs no
  // quoting. exec replaces the shell, which makes the status and the error text kiv's own. Each
  // write to /dev/full fails with ENOSPC.
  const Outcome run = this->run(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", KIV_PROGRAM, "config", "show", image},
      false);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kiv: cannot write to standard output: No space left on device\n");
}

TEST_F(DeviceCli, DeviceInitBringsAnEmulatedDeviceUpAndLogs) {
  const std::string image = write_image(
      "good.kivcfg", ConfigurationImageBuilder().record(0x1000, 1).record(0x302C, 1).build());
  // The words after -- are the command that kiv emulate runs while the node exists. Its error
  // stream carries the init command's log and the emulator's audit together, so the checks search
  // for parts instead of comparing the whole text. Of the two records, the one at 0x302C is an HSP
  // write, hence one skipped write.
  const Outcome text = run({"emulate", "--device", node(), "--", KIV_PROGRAM, "device", "init",
                            "--device", node(), "--config", image, "-vv"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "KIV device " + node() + " initialized\n");
  EXPECT_NE(text.err.find("opening KIV device path=" + node()), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("discarded captured HSP protocol writes skipped_host_sync_writes=1"),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("clean"), std::string::npos) << text.err;
  // -vv lines begin with the seconds since the program started.
  EXPECT_TRUE(std::regex_search(
      text.err, std::regex(R"((^|\n)\[ +\d+\.\d{6}\]  info kiv_driver: opening KIV device path=)")))
      << text.err;

  const Outcome json = run({"emulate", "--device", node(), "--", KIV_PROGRAM, "device", "init",
                            "--device", node(), "--config", image, "-v", "--log-format", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // Each event is one JSON line with an RFC 3339 timestamp in UTC with microseconds.
  const std::string replaying = line_with(json.err, "replaying device configuration");
  ASSERT_FALSE(replaying.empty()) << json.err;
  nlohmann::json event = nlohmann::json::parse(replaying);
  EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << replaying;
  // The time differs on each run, so it is checked by shape and then removed, leaving a fixed
  // object. nlohmann::json keeps keys sorted, so dump() gives the same text whatever order the
  // program wrote them in. register_writes is 2 because it counts the HSP record too.
  event.erase("timestamp");
  EXPECT_EQ(
      event.dump(),
      R"({"fields":{"register_writes":2},"level":"info","message":"replaying device configuration","target":"kiv_driver"})");
  // -v shows info events only.
  EXPECT_EQ(json.err.find("discarded captured HSP protocol writes"), std::string::npos);
}

TEST_F(DeviceCli, DeviceInitFailuresPrintTheDriverError) {
  // The image is valid and has no records, so the failures with a --config below come from the
  // device and not from the file.
  const std::string image = write_image("good.kivcfg", ConfigurationImageBuilder().build());
  const Outcome absent = run({"device", "init", "--device", node(), "--config", image});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "kiv: " + node() +
                            ": open KIV device: No such file or directory\nkiv: hint: is the "
                            "kernel driver loaded? `kiv emulate` runs a program against an "
                            "emulated device without one\n");
  EXPECT_EQ(absent.out, "");

  // What a person can do about a node that would not open comes as a hint after the error.
  const struct {
    std::string error;
    std::string text;
  } refusals[] = {
      {"EACCES", "Permission denied\nkiv: hint: this user may not open the device node\n"},
      {"EBUSY",
       "Device or resource busy\nkiv: hint: another program holds the device; try again once it "
       "is done\n"},
  };
  for (const auto& refusal : refusals) {
    // --fail-open makes the emulated node refuse the open with the named errno. The expected text
    // runs across the newline into the hint, so the hint must follow its error directly.
    const Outcome opened =
        run({"emulate", "--device", node(), "--fail-open", refusal.error, "--", KIV_PROGRAM,
             "device", "init", "--device", node(), "--config", image});
    EXPECT_EQ(opened.status, 1);
    EXPECT_NE(opened.err.find("kiv: " + node() + ": open KIV device: " + refusal.text),
              std::string::npos)
        << opened.err;
  }

  // Here the open succeeds and bring-up fails later, on the answer to the ICU reset. The audit
  // must still say clean: a failed init has to release what it took from the device.
  const Outcome refused =
      run({"emulate", "--device", node(), "--icu-answer", "0", "--", KIV_PROGRAM, "device", "init",
           "--device", node(), "--config", image});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.err.find("kiv: " + node() + ": invalid device data: unexpected ICU reset response\n"),
      std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("clean"), std::string::npos) << refused.err;

  // Leaving out --config is a usage error with status 2, apart from the 1 of a command that was
  // understood and then failed.
  const Outcome usage = run({"device", "init", "--device", node()});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
