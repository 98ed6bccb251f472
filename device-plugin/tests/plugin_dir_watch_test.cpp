// The plugin folder's watch: a kubelet.sock made again is seen as made, even where the file
// system gives the new file the old one's inode number.
#include "plugin_dir_watch.hpp"

#include <sys/eventfd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kiv/base/file_descriptor.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::device_plugin {
namespace {

using std::chrono::milliseconds;

TEST(PluginDirWatchTest, TellsEachFileMadeOnceAndAgainWhenMadeAgain) {
  const testing::TempDir dir;
  const base::FileDescriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(stop.valid());
  PluginDirWatch watch(dir.path(), stop.get());
  const auto make = [&] { std::ofstream(dir / "kubelet.sock") << "x"; };

  make();
  ASSERT_EQ(watch.wait(milliseconds(5000)), PluginDirWatch::Wake::changed);
  EXPECT_FALSE(watch.take_made("other.sock"));
  EXPECT_TRUE(watch.take_made("kubelet.sock"));
  EXPECT_FALSE(watch.take_made("kubelet.sock"));

  std::filesystem::remove(dir / "kubelet.sock");
  make();
  ASSERT_EQ(watch.wait(milliseconds(5000)), PluginDirWatch::Wake::changed);
  EXPECT_TRUE(watch.take_made("kubelet.sock"));

  std::filesystem::remove(dir / "kubelet.sock");
  ASSERT_EQ(watch.wait(milliseconds(5000)), PluginDirWatch::Wake::changed);
  EXPECT_FALSE(watch.take_made("kubelet.sock"));
  EXPECT_EQ(watch.wait(milliseconds(10)), PluginDirWatch::Wake::timeout);
}

}  // namespace
}  // namespace kiv::device_plugin
