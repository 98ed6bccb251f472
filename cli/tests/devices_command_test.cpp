// Many devices from the command line: kiv emulate --devices N with faults and audits per device,
// kiv devices with none, one, several and a held device, the visibility variable, and commands
// that take the first visible device when given none.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "schema_validation.hpp"

namespace {

using kiv::testing::ProgramRun;

// The path goes unquoted into shell scripts below, so it must hold no spaces or other characters
// that the shell treats specially.
const std::string kConfig = std::string(KIV_EXAMPLES) + "/example.kivcfg";

// Tests reach devices in two ways: emulate() creates the nodes and runs a script while they exist,
// and run() starts a program directly, with KIV_DEVICE_DIR in its environment deciding where it
// looks. The status of emulate() covers both the script and the audits, so a script that succeeds
// can still give 1.
class ManyDevices : public ::testing::Test {
 protected:
  // `script` run by sh under kiv emulate --devices `count` (and `options`), in `environment`;
  // $D is the folder of the nodes, $KIV and $PROBE the programs.
  ProgramRun emulate(int count, const std::string& script, const std::string& options = "",
                     std::vector<std::string> environment = {}) {
    // The two literals are joined at compile time, so the macro must expand to a string literal.
    environment.push_back("KIV=" KIV_PROGRAM);
    environment.push_back("PROBE=" KIV_EMULATOR_PROBE);
    std::vector<std::string> args = {KIV_PROGRAM, "emulate", "--devices", std::to_string(count)};
    // The options travel as one argument and are not split at spaces, so a test can pass one
    // option, written as --NAME=VALUE. An empty one is left out, since it would otherwise reach
    // kiv as an empty argument.
    if (!options.empty()) args.push_back(options);
    // kiv emulate sets KIV_DEVICE_DIR for its child, so $D has a value only inside the script. A
    // setting that needs a node's path must therefore be made in the script and not through
    // `environment`.
    args.insert(args.end(), {"--", "/bin/sh", "-c", "D=$KIV_DEVICE_DIR; " + script});
    return kiv::testing::run_program(std::move(args), dir_.path(),
                                     {.environment = std::move(environment)});
  }
  ProgramRun run(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    return kiv::testing::run_program(std::move(args), dir_.path(),
                                     {.environment = std::move(environment)});
  }
  void expect_valid(const std::string& json) {
    if (!kiv::testing::can_validate_schemas()) return;
    const ProgramRun validated =
        kiv::testing::validate_with_schema(dir_.path(), "devices.schema.json", {json});
    EXPECT_EQ(validated.status, 0) << validated.out;
  }

  kiv::testing::TempDir dir_;
};

std::vector<std::string> nodes_of(const nlohmann::json& report) {
  std::vector<std::string> nodes;
  for (const auto& device : report["devices"]) {
    const std::string node = device["node"];
    // The folder changes from run to run, so only the last part is kept: "/tmp/x/kiv2" becomes
    // "kiv2". The report's order is kept, because tests compare it.
    nodes.push_back(node.substr(node.rfind('/') + 1));
  }
  return nodes;
}

TEST_F(ManyDevices, NoDeviceIsAnEmptyListWithAHint) {
  const std::string empty = (dir_ / "empty").string();
  std::filesystem::create_directory(empty);
  // Pointing the program at an empty folder makes the result independent of devices on the
  // machine. The table header still goes to standard output and the hint to standard error, so a
  // reader of the output meets no stray text.
  const ProgramRun text = run({KIV_PROGRAM, "devices"}, {"KIV_DEVICE_DIR=" + empty});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "index  node  PCI address   held by\n");
  EXPECT_NE(text.err.find("no KIV device"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("kiv emulate --devices N"), std::string::npos) << text.err;

  const ProgramRun json = run({KIV_PROGRAM, "devices", "--json"}, {"KIV_DEVICE_DIR=" + empty});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["devices"], nlohmann::json::array());
  expect_valid(json.out);

  // Devices the visibility variable lets none of through.
  const ProgramRun hidden = emulate(2, "$KIV devices", "", {"KIV_VISIBLE_DEVICES="});
  EXPECT_EQ(hidden.status, 0) << hidden.err;
  EXPECT_NE(hidden.err.find("KIV_VISIBLE_DEVICES lets no device through"), std::string::npos)
      << hidden.err;
}

TEST_F(ManyDevices, ListsOneOrSeveralInTheVisibleOrder) {
  const ProgramRun one = emulate(1, "$KIV devices");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with("index  node ")) << one.out;
  EXPECT_TRUE(one.out.ends_with("/kiv0  -             -\n")) << one.out;
  // Two newlines mean the header and one device row. The two dashes in that row stand for no PCI
  // address and no holder.
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 2) << one.out;

  const ProgramRun several = emulate(3, "$KIV devices --json --status");
  ASSERT_EQ(several.status, 0) << several.err;
  const nlohmann::json report = nlohmann::json::parse(several.out);
  EXPECT_EQ(report["format_version"], 1);
  EXPECT_EQ(nodes_of(report), (std::vector<std::string>{"kiv0", "kiv1", "kiv2"}));
  for (std::size_t index = 0; index < 3; ++index) {
    const auto& device = report["devices"][index];
    EXPECT_EQ(device["index"], index);
    EXPECT_TRUE(device["pci_address"].is_null());
    EXPECT_TRUE(device["holder"].is_null());
    EXPECT_EQ(device["status"]["exchange_block_windows"].size(), 16u);
  }
  expect_valid(several.out);

  // An index and a node's path, in the order given.
  const ProgramRun by_path = emulate(3, "KIV_VISIBLE_DEVICES=\"2, $D/kiv0\" $KIV devices --json");
  ASSERT_EQ(by_path.status, 0) << by_path.err;
  const nlohmann::json renumbered = nlohmann::json::parse(by_path.out);
  EXPECT_EQ(nodes_of(renumbered), (std::vector<std::string>{"kiv2", "kiv0"}));
  // An index is a place in the visible list and not the number in the node's name: with "2,
  // $D/kiv0" the node kiv2 gets index 0 and kiv0 gets index 1.
  EXPECT_EQ(renumbered["devices"][1]["index"], 1);

  const ProgramRun unknown = emulate(2, "$KIV devices", "", {"KIV_VISIBLE_DEVICES=7"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("kiv: invalid device data: KIV_VISIBLE_DEVICES: no device is 7\n"),
            std::string::npos)
      << unknown.err;
}

// The probe holds kiv1 as an open for work does; the listing names it, a look reads beside it,
// and another process's open for work is refused naming it.
TEST_F(ManyDevices, AHeldDeviceIsListedWithItsHolderAndRefusedToOthers) {
  // The script waits until the probe reports that it holds the device, as a listing made earlier
  // could show no holder. The wait gives up after 1000 steps of 0.01 s, about ten seconds, so a
  // broken probe cannot hang the test. $! is the probe's process number, printed last for the
  // checks below.
  const std::string script = fmt::format(
      "$PROBE $D/kiv1 lock >{0}/probe.out & probe=$!; i=0; "
      "until grep -q holding {0}/probe.out || [ $i -ge 1000 ]; do sleep 0.01; i=$((i+1)); done; "
      "$KIV devices --json; $KIV device status --device $D/kiv1 >/dev/null && echo looked; "
      "$KIV device init --device $D/kiv1 --config {1}; echo \"init $?\"; "
      "kill $probe; wait $probe; echo \"probe $probe\"",
      dir_.path().string(), kConfig);
  const ProgramRun held = emulate(2, script);
  // The probe died by the signal while it held the device: it wrote no audit, which kiv emulate
  // counts as a failure, naming it.
  ASSERT_EQ(held.status, 1) << held.out << held.err;
  EXPECT_NE(held.err.find("opened the emulated device but left no audit of it\n"),
            std::string::npos)
      << held.err;
  // The JSON report comes first and ends with a brace alone on its line. The search finds that
  // brace and adding 3 keeps the newline, brace and newline, so the lines echoed later stay out of
  // the parser.
  const std::size_t end = held.out.find("\n}\n") + 3;
  const nlohmann::json report = nlohmann::json::parse(held.out.substr(0, end));
  expect_valid(held.out.substr(0, end));
  // The number follows the last "probe " in the output. std::stoi stops at the newline behind it.
  const std::string probe = held.out.substr(held.out.rfind("probe ") + 6);
  EXPECT_TRUE(report["devices"][0]["holder"].is_null());
  EXPECT_EQ(report["devices"][1]["holder"]["pid"], std::stoi(probe));
  // Linux keeps at most 15 characters of a process name, so the probe's name is reported cut off.
  EXPECT_EQ(report["devices"][1]["holder"]["program"], "kiv_emulator_pr");
  // The status command read the held device and let echo run, while init ended with 1: the hold
  // keeps out work but not reading.
  EXPECT_NE(held.out.find("\nlooked\ninit 1\n"), std::string::npos) << held.out;
  EXPECT_NE(held.err.find("/kiv1: device busy: "), std::string::npos) << held.err;
  EXPECT_NE(held.err.find(fmt::format("/kiv1 is held by process {} (kiv_emulator_pr)\n"
                                      "kiv: hint: another program holds the device",
                                      std::stoi(probe))),
            std::string::npos)
      << held.err;
}

TEST_F(ManyDevices, EachDeviceHasItsOwnFaultsAndAudit) {
  // The final exit 0 hides the second probe's own status, so the result depends on the audits.
  // kiv0 still opens and prints its ICU line, and kiv1 prints errno 13, which is EACCES, so the
  // fault reached just the device it names.
  const ProgramRun faults = emulate(2, "$PROBE $D/kiv0 clean; $PROBE $D/kiv1 clean; exit 0",
                                    "--fail-open=EACCES@device1");
  EXPECT_EQ(faults.status, 0) << faults.err;
  EXPECT_EQ(faults.out, "icu: 0x40780000\nopen: 13\n");
  EXPECT_NE(faults.err.find(", kiv0: clean\n"), std::string::npos) << faults.err;

  const ProgramRun audits = emulate(2, "$PROBE $D/kiv0 clean; $PROBE $D/kiv1 leak");
  EXPECT_EQ(audits.status, 1) << audits.err;
  EXPECT_NE(audits.err.find(", kiv0: clean\n"), std::string::npos) << audits.err;
  // A clean audit ends on the device's own line, while findings start on the next line, indented.
  // The match therefore shows that kiv1 has findings while kiv0, in the same run, has none.
  EXPECT_NE(audits.err.find(", kiv1:\n  "), std::string::npos) << audits.err;

  // A flag names its device as --FLAG=deviceK.
  const ProgramRun flag = emulate(2, "echo $KIV_EMULATE_NO_PROGRAM", "--no-program=device1");
  EXPECT_EQ(flag.out, "1@device1\n") << flag.err;
  const ProgramRun bad_flag = emulate(2, "true", "--no-program=yes");
  EXPECT_EQ(bad_flag.status, 2);
  EXPECT_EQ(bad_flag.err, "kiv: --no-program=yes: a flag takes no value but deviceK\n");
  // Devices count from zero, so with two of them device1 is the last and device2 is refused. The
  // message names the environment variable, although the value came from the option.
  const ProgramRun no_such = emulate(2, "true", "--stall-at-phase=0:0@device2");
  EXPECT_EQ(no_such.status, 2);
  EXPECT_EQ(no_such.err,
            "kiv: KIV_EMULATE_STALL_AT_PHASE: \"0:0@device2\" names device 2, and there are 2\n");
}

TEST_F(ManyDevices, NestingIsRefusedWithAReason) {
  // The outer kiv emulate sets KIV_EMULATE_DEVICES, by which the inner one recognises the nesting.
  // The inner status 2 passes through the shell and the outer program.
  const ProgramRun nested = emulate(1, "$KIV emulate -- true");
  EXPECT_EQ(nested.status, 2);
  EXPECT_NE(nested.err.find("kiv: kiv emulate runs under another kiv emulate "
                            "(KIV_EMULATE_DEVICES is set)"),
            std::string::npos)
      << nested.err;
}

// A command given no device takes the first visible one, and names the device it looked at.
TEST_F(ManyDevices, CommandsGivenNoDeviceTakeTheFirstVisible) {
  const ProgramRun status = emulate(2, "$KIV device status; echo \"folder $D\"");
  ASSERT_EQ(status.status, 0) << status.err;
  const std::size_t last = status.out.rfind("folder ");
  ASSERT_NE(last, std::string::npos) << status.out;
  // Seven characters skip "folder " and the eighth drops the final newline: for "folder /t\n",
  // with 10 characters and last at 0, the length is 10 - 0 - 8 = 2, giving "/t". The script prints
  // the folder because the test cannot know it beforehand.
  const std::string folder = status.out.substr(last + 7, status.out.size() - last - 8);
  EXPECT_TRUE(status.out.starts_with(fmt::format("device {}/kiv0, no PCI address\nHSP ", folder)))
      << status.out;

  // With only device 1 visible, the first visible device is kiv1, so the default follows the
  // variable and not the lowest node name.
  const ProgramRun second = emulate(2, "$KIV device status --json", "", {"KIV_VISIBLE_DEVICES=1"});
  ASSERT_EQ(second.status, 0) << second.err;
  const nlohmann::json report = nlohmann::json::parse(second.out);
  EXPECT_TRUE(std::string(report["device"]).ends_with("/kiv1")) << second.out;
  EXPECT_TRUE(report["pci_address"].is_null());

  const ProgramRun init = emulate(2, "$KIV device init --config " + kConfig);
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(init.out.starts_with("KIV device ")) << init.out;
  EXPECT_TRUE(init.out.ends_with("/kiv0 initialized\n")) << init.out;

  // Doctor checks every visible device.
  const ProgramRun doctor = emulate(2, "$KIV doctor --json");
  ASSERT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  const nlohmann::json checked = nlohmann::json::parse(doctor.out);
  // The size is asserted before element 1 is read, because indexing a const JSON array past its
  // end is undefined.
  ASSERT_EQ(checked["devices"].size(), 2u);
  EXPECT_TRUE(std::string(checked["devices"][1]["device"]).ends_with("/kiv1"));
  if (kiv::testing::can_validate_schemas()) {
    const ProgramRun validated =
        kiv::testing::validate_with_schema(dir_.path(), "doctor.schema.json", {doctor.out});
    EXPECT_EQ(validated.status, 0) << validated.out;
  }
}

}  // namespace
