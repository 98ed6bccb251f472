// kiv device status against the emulated device: its text and JSON, and its failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "schema_validation.hpp"

namespace {

using Outcome = kiv::testing::ProgramRun;

// The helper runs kiv device status as the child of kiv emulate, both given the same node path, so
// the node exists just for the length of one call and two calls in a test share no device state.
class DeviceStatusCli : public ::testing::Test {
 protected:
  Outcome status(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {KIV_PROGRAM, "emulate", "--device", node(),     "--",
                                     KIV_PROGRAM, "device",  "status",   "--device", node()};
    // The extra words go at the end, behind the inner command, so --json reaches device status and
    // not kiv emulate.
    args.insert(args.end(), extra.begin(), extra.end());
    return kiv::testing::run_program(std::move(args), dir_.path());
  }
  std::string node() const { return (dir_ / "kiv0").string(); }

  kiv::testing::TempDir dir_;
};

TEST_F(DeviceStatusCli, ReadsTheRegistersOfAnIdleDeviceAndLeavesItClean) {
  // kiv emulate fails when the device audit finds anything left behind.
  const Outcome text = status({});
  ASSERT_EQ(text.status, 0) << text.err;
  // After the line that names the device.
  EXPECT_TRUE(text.out.substr(text.out.find('\n') + 1)
                  .starts_with("HSP mark register       0x302c  0x00000000\n"
                               "HSP host sync register  0x3030  0x00000000\n"
                               "autoloader control      0x2068  0x00000000  idle\n"
                               "exchange-block window  offset   control\n"))
      << text.out;
  // Windows are 0x400 apart: window 8 is at 0x1B804 and window 15 at 0x1B804 + 7 * 0x400 =
  // 0x1D404. Checking the last row and the count of 16 covers the table without listing it.
  EXPECT_NE(text.out.find("\n                    15  0x1d404  0x00000000\n"), std::string::npos)
      << text.out;

  const Outcome json = status({"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["format_version"], 1);
  EXPECT_EQ(report["autoloader"]["busy"], false);
  EXPECT_EQ(report["exchange_block_windows"].size(), 16u);
  EXPECT_EQ(report["exchange_block_windows"][8]["offset"], 0x1B804);

  // Returning here lets the test pass on the checks above when schemas cannot be validated.
  if (!kiv::testing::can_validate_schemas()) return;
  const Outcome validated =
      kiv::testing::validate_with_schema(dir_.path(), "device_status.schema.json", {json.out});
  EXPECT_EQ(validated.status, 0) << validated.out;
}

TEST_F(DeviceStatusCli, ANodeThatIsMissingOrNotAKivDeviceFails) {
  const std::string absent = (dir_ / "absent").string();
  // The first case fails in the open. /dev/null opens but cannot be mapped, so it fails one step
  // later, with ENODEV. The whole error text is compared, so this command must add no hint line,
  // unlike device init.
  const struct {
    std::string device;
    std::string error;
  } cases[] = {
      {absent, "kiv: " + absent + ": open KIV device: No such file or directory\n"},
      {"/dev/null", "kiv: /dev/null: map configuration BAR: No such device\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = kiv::testing::run_program(
        {KIV_PROGRAM, "device", "status", "--device", c.device}, dir_.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
