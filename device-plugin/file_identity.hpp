// Which file a path names now (device and inode), so that a file deleted and made again under
// the same name is told apart from the one that was there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace kiv::device_plugin {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, or nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace kiv::device_plugin
