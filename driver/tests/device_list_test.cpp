// The listing of the host's devices: the nodes of a folder, the visibility variable as a table
// of cases, and the holder of a device held by an open for work.
#include "kiv/driver/device_list.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/read_file.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::driver {
namespace {

// The part after "kiv" must be a plain number without a leading zero, which rules out kiv01, kivx,
// kiv and kiv-3. The name kiv5 would fit, but it is a directory and is left out too. Order goes by
// number, as sorting by text would put kiv10 before kiv2.
TEST(HostDevices, TakesTheNodesNamedKivNOfTheFolderInNumberOrder) {
  const testing::TempDir dir;
  for (const char* name : {"kiv10", "kiv2", "kiv0", "kiv01", "kivx", "kiv", "other", "kiv-3"}) {
    std::ofstream(dir / name).put('\0');
  }
  std::filesystem::create_directory(dir / "kiv5");
  const auto devices = host_devices(dir.path().string());
  ASSERT_TRUE(devices) << devices.error().display();
  std::vector<std::string> nodes;
  for (const HostDevice& device : *devices) {
    nodes.push_back(device.node);
    EXPECT_EQ(device.node, (dir / fmt::format("kiv{}", device.number)).string());
    // Files stand for emulated nodes, which sysfs does not know.
    EXPECT_FALSE(device.pci_address);
  }
  EXPECT_EQ(nodes, (std::vector<std::string>{(dir / "kiv0").string(), (dir / "kiv2").string(),
                                             (dir / "kiv10").string()}));

  // A folder that cannot be listed is an error, not an empty list.
  const auto missing = host_devices((dir / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "list KIV devices: No such file or directory");
}

// An unset variable lets all devices through, while an empty or blank one lets none. The result
// follows the order of the entries, and a device keeps its host number: "2" is refused although
// the list has three devices, because none has that number. A PCI address matches in either letter
// case and may drop its domain, so AF:00.0 finds 0000:af:00.0. One entry that is empty, unknown or
// a repeat under another name fails the whole variable.
TEST(VisibleDevices, FiltersAndRenumbersByIndexPathOrPciAddress) {
  const std::vector<HostDevice> host = {
      {0, "/dev/kiv0", "0000:af:00.0"},
      {1, "/dev/kiv1", "0000:17:00.0"},
      {3, "/dev/kiv3", std::nullopt},
  };
  const struct {
    std::optional<std::string> visible;
    std::vector<unsigned> numbers;  // of the devices let through, in order
    std::string error;              // or the error's display text
  } cases[] = {
      {std::nullopt, {0, 1, 3}, ""},
      {"", {}, ""},
      {" ", {}, ""},
      {"1", {1}, ""},
      {"3,0", {3, 0}, ""},
      {" 3 , 1 ", {3, 1}, ""},
      {"/dev/kiv1,/dev/kiv0", {1, 0}, ""},
      {"0000:17:00.0", {1}, ""},
      {"AF:00.0,3", {0, 3}, ""},
      {"0000:AF:00.0", {0}, ""},
      {"2", {}, "invalid device data: KIV_VISIBLE_DEVICES: no device is 2"},
      {"0,/dev/kiv9", {}, "invalid device data: KIV_VISIBLE_DEVICES: no device is /dev/kiv9"},
      {"0000:99:00.0", {}, "invalid device data: KIV_VISIBLE_DEVICES: no device is 0000:99:00.0"},
      {"kiv1", {}, "invalid device data: KIV_VISIBLE_DEVICES: no device is kiv1"},
      {"0,,1", {}, "invalid device data: KIV_VISIBLE_DEVICES: empty entry in \"0,,1\""},
      {"1,", {}, "invalid device data: KIV_VISIBLE_DEVICES: empty entry in \"1,\""},
      {"1,/dev/kiv1",
       {},
       "invalid device data: KIV_VISIBLE_DEVICES: /dev/kiv1 names /dev/kiv1 a second time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visible.value_or("(unset)"));
    const auto visible = visible_devices(host, c.visible);
    // An empty error text marks a case that must succeed, even if it lets no device through.
    if (!c.error.empty()) {
      ASSERT_FALSE(visible);
      EXPECT_EQ(visible.error().display(), c.error);
      EXPECT_EQ(visible.error().kind(), ErrorKind::invalid_input);
      continue;
    }
    ASSERT_TRUE(visible) << visible.error().display();
    std::vector<unsigned> numbers;
    for (const HostDevice& device : *visible) numbers.push_back(device.number);
    EXPECT_EQ(numbers, c.numbers);
  }
}

// The name the kernel gives this process, as a holder's program.
std::string own_program() {
  auto comm = base::read_file("/proc/self/comm", 64);
  std::string text(comm->begin(), comm->end());
  // The kernel ends the name with a newline, which the program name of a holder does not carry.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// The node needs a file that stands for it, or the system could not tell who holds it. The look is
// still open when the open for work succeeds, so the two do not exclude each other, and a look
// alone gives no holder. Leaving the block closes both, after which nobody holds the node.
TEST(DeviceHolder, IsTheProcessWhoseOpenForWorkHoldsTheNode) {
  const testing::TempDir dir;
  const std::string node = (dir / "kiv0").string();
  std::ofstream(node).put('\0');
  const emulator::EmulatedDevice emulated(node);
  EXPECT_FALSE(device_holder(node));
  {
    const auto look = Device::open(node, nullptr, OpenFor::look);
    ASSERT_TRUE(look) << look.error().display();
    EXPECT_FALSE(device_holder(node));
    const auto work = Device::open(node);
    ASSERT_TRUE(work) << work.error().display();
    EXPECT_EQ(device_holder(node), (DeviceHolder{getpid(), own_program()}));
  }
  EXPECT_FALSE(device_holder(node));
}

}  // namespace
}  // namespace kiv::driver
