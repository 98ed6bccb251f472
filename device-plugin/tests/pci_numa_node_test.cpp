// What the plugin makes of a PCI device's numa_node attribute, from a folder laid out as sysfs.
#include "pci_numa_node.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "kiv/testing/temp_dir.hpp"

namespace kiv::device_plugin {
namespace {

TEST(PciNumaNode, ReadsTheNodeSysfsGives) {
  testing::TempDir sysfs;
  const struct {
    std::string content;
    std::optional<std::int64_t> node;
  } cases[] = {
      {"0\n", 0},
      {"3\n", 3},
      {"-1\n", std::nullopt},
      {"", std::nullopt},
      {"two\n", std::nullopt},
      {"1 2\n", std::nullopt},
      {"99999999999999999999\n", std::nullopt},
      {std::string(5000, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(sysfs / "0000:3b:00.0");
    std::ofstream(sysfs / "0000:3b:00.0" / "numa_node") << c.content;
    EXPECT_EQ(pci_numa_node(sysfs.path(), "0000:3b:00.0"), c.node) << c.content.substr(0, 20);
  }
  EXPECT_EQ(pci_numa_node(sysfs.path(), "0000:ff:00.0"), std::nullopt);
  std::filesystem::create_directories(sysfs / "0000:5e:00.0" / "numa_node");
  EXPECT_EQ(pci_numa_node(sysfs.path(), "0000:5e:00.0"), std::nullopt);
}

}  // namespace
}  // namespace kiv::device_plugin
