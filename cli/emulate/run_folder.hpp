// The folder `kiv emulate` keeps a run's audit and hold record in: kiv-emulate-PID-XXXXXX in
// TMPDIR (else /tmp), PID being the kiv that made it, which holds a lock on it while it runs and
// removes it when the run is over. A kiv killed outright (SIGKILL) leaves its folder behind, so
// making a folder first removes those that are plainly abandoned: named so, of this user, a real
// folder (not a symbolic link), their kiv gone and their lock free (no process of their program
// left, as the program inherits the lock).
#pragma once

#include <filesystem>
#include <string>

#include "kiv/base/file_descriptor.hpp"

namespace kiv::cli {

class RunFolder {
 public:
  // Fails as fail() does when the folder cannot be made.
  RunFolder();
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  std::string path() const { return path_.string(); }
  std::string audit_path() const { return (path_ / "audit").string(); }
  std::string hold_record_path() const { return (path_ / "holds").string(); }

 private:
  std::filesystem::path path_;
  base::FileDescriptor locked_;  // the folder, locked while this kiv runs
};

}  // namespace kiv::cli
