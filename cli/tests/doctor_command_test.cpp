// kiv doctor against the emulated device and against nodes that are wrong in each way it
// checks: its lines, its hints, its JSON and its exit status.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "schema_validation.hpp"

namespace {

using Outcome = kiv::testing::ProgramRun;

const std::string kPackage = std::string(KIV_EXAMPLES) + "/example.kivpkg";

// doctor_under_emulation() gives a node that exists and passes, while run() starts a program with
// no node made for it, which the failure tests use. Under emulation the exit status covers the
// audit as well as the doctor's own result.
class DoctorCli : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args) {
    return kiv::testing::run_program(std::move(args), dir_.path());
  }
  Outcome doctor_under_emulation(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {KIV_PROGRAM, "emulate", "--device", node(), "--",
                                     KIV_PROGRAM, "doctor",  "--device", node()};
    // Added last, the extra words belong to doctor and not to kiv emulate.
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  std::string node() const { return (dir_ / "kiv0").string(); }

  kiv::testing::TempDir dir_;
};

bool has_line_starting(const std::string& text, const std::string& start) {
  // Matching only at the start of a line keeps a word such as "failure" inside some detail from
  // counting as a result. `start` may itself contain newlines.
  return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

TEST_F(DoctorCli, AnEmulatedDevicePassesEveryCheckAndIsLeftAsItWas) {
  const Outcome text = doctor_under_emulation({"--package", kPackage});
  // kiv emulate fails when the device audit finds anything left behind.
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_TRUE(text.out.starts_with("device " + node() + ", no PCI address\n")) << text.out;
  EXPECT_TRUE(has_line_starting(text.out, "ok       node: " + node() + " is the emulated node\n"))
      << text.out;
  EXPECT_TRUE(has_line_starting(
      text.out, "ok       open: it opens and its register window maps; released without a reset\n"))
      << text.out;
  EXPECT_TRUE(
      has_line_starting(text.out, "ok       host memory: a session of " + kPackage + " maps "))
      << text.out;
  EXPECT_TRUE(has_line_starting(text.out, "ok       state: idle\n")) << text.out;
  // The limit and the pinned size depend on the machine and the package, so the checks leave both
  // figures out.
  EXPECT_TRUE(has_line_starting(text.out, "ok       locked memory: limit ")) << text.out;
  EXPECT_NE(text.out.find("a session of " + kPackage + " pins "), std::string::npos) << text.out;
  EXPECT_TRUE(has_line_starting(text.out, "ok       emulated device: yes: " + node())) << text.out;
  EXPECT_FALSE(has_line_starting(text.out, "failure")) << text.out;

  const Outcome json = doctor_under_emulation({"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["format_version"], 2);
  EXPECT_EQ(report["ok"], true);
  ASSERT_EQ(report["devices"].size(), 1u);
  EXPECT_EQ(report["devices"][0]["device"], node());
  EXPECT_TRUE(report["devices"][0]["pci_address"].is_null());
  // Checks of one device sit under that device, and those of the machine, such as locked memory,
  // sit at the top level. They are read by position, so a new check placed before these moves them
  // and breaks the test.
  const nlohmann::json& checks = report["devices"][0]["checks"];
  EXPECT_EQ(checks[1]["name"], "open");
  EXPECT_EQ(checks[1]["status"], "ok");
  EXPECT_EQ(checks[2]["name"], "state");
  EXPECT_EQ(checks[2]["status"], "ok");
  EXPECT_EQ(report["checks"][0]["name"], "host memory");
  EXPECT_EQ(report["checks"][1]["name"], "locked memory");
}

// Host pages whose sizes add up past the address space, or past the machine's memory, fail the
// check: they were once rounded into a small figure that passed.
TEST_F(DoctorCli, HostPagesBeyondTheAddressSpaceFailTheHostMemoryCheck) {
  // The test takes a good package apart into JSON, adds one page and builds it again, so the page
  // is the only difference from a package that passes.
  const Outcome shown = run({KIV_PROGRAM, "package", "show", "--json", kPackage});
  ASSERT_EQ(shown.status, 0) << shown.err;
  nlohmann::json description = nlohmann::json::parse(shown.out);
  // With this size, adding another page wraps in 64 bits: the maximum plus 4096 gives 4095, which
  // would look like a small arena. The sum must be checked for overflow before it is compared with
  // anything.
  description["host_exchange"]["pages"].push_back(
      {{"index", 9}, {"size", std::numeric_limits<std::uint64_t>::max()}});
  // The unnamed stream closes at the end of the statement, so the file is complete when package
  // build reads it.
  std::ofstream(dir_ / "huge.json") << description.dump();
  const std::string huge = (dir_ / "huge.kivpkg").string();
  ASSERT_EQ(
      run({KIV_PROGRAM, "package", "build", (dir_ / "huge.json").string(), "-o", huge}).status, 0);

  // back() is the page added above, now resized to 2^46 bytes, or 64 TiB. That sum does not wrap,
  // so this package gets past the overflow check and has to be refused by the comparison with the
  // machine's memory.
  description["host_exchange"]["pages"].back()["size"] = std::uint64_t{1} << 46;
  std::ofstream(dir_ / "large.json") << description.dump();
  const std::string large = (dir_ / "large.kivpkg").string();
  ASSERT_EQ(
      run({KIV_PROGRAM, "package", "build", (dir_ / "large.json").string(), "-o", large}).status,
      0);

  const Outcome doctor = doctor_under_emulation({"--package", huge});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_TRUE(has_line_starting(doctor.out, "failure  host memory: a session of " + huge +
                                                ": invalid device data: host page arena is too "
                                                "large\n"))
      << doctor.out;
  const Outcome beyond_memory = doctor_under_emulation({"--package", large});
  EXPECT_EQ(beyond_memory.status, 1);
  // The arena size and the memory size vary, so only the start and the end of the line are
  // compared.
  EXPECT_TRUE(has_line_starting(
      beyond_memory.out,
      "failure  host memory: a session of " + large + ": invalid device data: host page arena of "))
      << beyond_memory.out;
  EXPECT_NE(beyond_memory.out.find(" bytes of memory this machine has\n"), std::string::npos)
      << beyond_memory.out;
}

// kiv locks no memory: a locked-memory limit below a session's pages, under which kiv run
// works, is advice, not a failure.
TEST_F(DoctorCli, ALowLockedMemoryLimitIsAWarningOnly) {
  // ulimit -l counts in KiB, so 8 gives the 8192 bytes in the expected line. The limit is
  // inherited through exec by kiv emulate and by the doctor it starts. $0 and $@ pass the command
  // on without quoting.
  const Outcome doctor = run({"/bin/sh", "-c", std::string("ulimit -l 8 && exec \"$0\" \"$@\""),
                              KIV_PROGRAM, "emulate", "--device", node(), "--", KIV_PROGRAM,
                              "doctor", "--device", node(), "--package", kPackage});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_TRUE(has_line_starting(doctor.out,
                                "warning  locked memory: limit 8192 bytes, a session "
                                "of " +
                                    kPackage + " pins "))
      << doctor.out;
  EXPECT_FALSE(has_line_starting(doctor.out, "failure")) << doctor.out;
}

// A failing report that cannot be written is still reported lost, with the failure's status.
TEST_F(DoctorCli, AFailingReportLostToAFullDiskSaysSo) {
  // No emulator runs here, so the node is missing and the doctor already has a failure to report.
  // The report goes to standard output, which is full, so standard error is the only place left to
  // say that it was lost.
  const Outcome full =
      run({"/bin/sh", "-c",
           std::string("exec ") + KIV_PROGRAM + " doctor --device " + node() + " >/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "kiv: cannot write to standard output: No space left on device\n");
}

TEST_F(DoctorCli, EachWrongNodeFailsWithAHint) {
  const std::string file = (dir_ / "plain").string();
  std::ofstream(file) << "not a device";
  const std::string absent = (dir_ / "absent").string();
  // The first three cases fail at the node check: a missing path, a regular file and a directory.
  // /dev/null is a character device, so it passes that check and fails later, when its register
  // window is mapped.
  const struct {
    std::string device;
    std::string failure;
    std::string hint;
  } cases[] = {
      {absent, "failure  node: " + absent + ": No such file or directory\n",
       "         hint: is the KIV kernel driver loaded (lsmod, dmesg)? --device names another "
       "node\n"},
      {file, "failure  node: " + file + " is not a character device\n",
       "         hint: --device names the KIV device node, such as /dev/kiv0\n"},
      {dir_.path().string(),
       "failure  node: " + dir_.path().string() + " is not a character device\n",
       "         hint: --device names the KIV device node, such as /dev/kiv0\n"},
      {"/dev/null", "failure  open: map configuration BAR: No such device\n",
       "         hint: not a KIV device, or its kernel driver refused it: see dmesg\n"},
  };
  for (const auto& c : cases) {
    const Outcome text = run({KIV_PROGRAM, "doctor", "--device", c.device});
    EXPECT_EQ(text.status, 1) << c.device;
    // Joining the two strings requires the hint on the line directly below its failure, so a hint
    // printed for another check does not count.
    EXPECT_NE(text.out.find(c.failure + c.hint), std::string::npos) << text.out;
    EXPECT_EQ(text.err, "");
    // Without a node there is nothing to open.
    EXPECT_EQ(text.out.find(" open: ") == std::string::npos, c.device != "/dev/null") << text.out;

    const Outcome json = run({KIV_PROGRAM, "doctor", "--device", c.device, "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(nlohmann::json::parse(json.out)["ok"], false) << json.out;
  }
}

// A node this user may not open. root may open any node, so the check runs as nobody then.
TEST_F(DoctorCli, ANodeThisUserMayNotOpenNamesWhoMay) {
  const std::string setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || ::access(setpriv.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to make a device node and drop to nobody";
  }
  const std::string device = (dir_ / "kiv-locked").string();
  // Numbers 1 and 3 are the null device on Linux, so the node passes as a character device. Mode
  // 0600 leaves it to its owner, root, and the access check is what fails.
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  // Others need search permission on the directory. Without it the lookup of the path would fail
  // for nobody before the node's own mode mattered.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // --clear-groups drops root's supplementary groups. If they stayed, the process could still
  // belong to group root, and mode 0660 below would let it open the node.
  const Outcome text = run({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                            KIV_PROGRAM, "doctor", "--device", device});
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_NE(text.out.find("failure  access: this user may not open it read-write: Permission "
                          "denied\n"
                          "         hint: only root may: give a group read-write access to it (a "
                          "udev rule)\n"),
            std::string::npos)
      << text.out;

  // The group may now read and write, but nobody is not in it, so access is still refused. Only
  // the advice changes, from giving a group access to joining the one that has it.
  ASSERT_EQ(::chmod(device.c_str(), 0660), 0);
  const Outcome group = run({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                             KIV_PROGRAM, "doctor", "--device", device});
  EXPECT_NE(group.out.find("hint: members of group root may: add this user to root, then log in "
                           "again\n"),
            std::string::npos)
      << group.out;
}

TEST_F(DoctorCli, JsonReportsMatchTheirSchema) {
  if (!kiv::testing::can_validate_schemas()) {
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  // The three reports cover different shapes: all checks passed with a package given, a node that
  // is missing, so that nothing is opened, and a node that fails on opening. Statuses are not
  // compared here, since the last two are meant to fail.
  const std::vector<Outcome> reports = {
      doctor_under_emulation({"--json", "--package", kPackage}),
      run({KIV_PROGRAM, "doctor", "--device", (dir_ / "absent").string(), "--json"}),
      run({KIV_PROGRAM, "doctor", "--device", "/dev/null", "--json"}),
  };
  for (const Outcome& report : reports) {
    const Outcome validated =
        kiv::testing::validate_with_schema(dir_.path(), "doctor.schema.json", {report.out});
    EXPECT_EQ(validated.status, 0) << validated.out << report.out;
  }
}

}  // namespace
