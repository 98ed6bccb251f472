#include "file_identity.hpp"

#include <sys/stat.h>

namespace kiv::device_plugin {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace kiv::device_plugin
