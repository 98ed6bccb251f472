// Waits on the kubelet's device-plugin folder: for a file made, deleted or moved in it (the
// kubelet deleting the plugin's socket, kubelet.sock appearing), for a stop, or for a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "kiv/base/file_descriptor.hpp"

namespace kiv::device_plugin {

class PluginDirWatch {
 public:
  enum class Wake { stop, changed, timeout };

  // Watches `dir` while `stop_fd` stays unreadable. Where the folder cannot be watched, the
  // waits end by time alone.
  PluginDirWatch(const std::filesystem::path& dir, int stop_fd);

  Wake wait(std::chrono::milliseconds timeout);

  // Whether a file named `name` was made in the folder (or moved there) since the last call.
  // A file deleted and made again may get the same inode number: only the event tells them
  // apart.
  bool take_made(std::string_view name);

 private:
  base::FileDescriptor changes_;
  int stop_fd_;
  std::set<std::string, std::less<>> made_;  // names made since their last take_made
};

}  // namespace kiv::device_plugin
