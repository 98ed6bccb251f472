#include "emulate/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "command_failure.hpp"

namespace kiv::cli {
namespace {

constexpr std::string_view kPrefix = "kiv-emulate-";
constexpr std::string_view kUnique = "XXXXXX";  // what mkdtemp fills in

// The kiv a run folder's name says made it, for names of the form kiv-emulate-PID-XXXXXX.
std::optional<pid_t> maker(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  const std::string_view rest(end, name.data() + name.size());
  if (error != std::errc{} || pid <= 0 || rest.size() != 1 + kUnique.size() || rest[0] != '-') {
    return std::nullopt;
  }
  return pid;
}

// The names in the open folder `folder`, "." and ".." left out.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy < 0 ? nullptr : fdopendir(copy);
  if (listing == nullptr) {
    if (copy >= 0) close(copy);
    return names;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(listing);
  return names;
}

// Removes the run folder `name` in `folders` if it is plainly abandoned. Its files are unlinked
// through the folder opened without following a link, and only an empty folder is removed, so
// nothing outside it is touched whatever is put in its place meanwhile.
void remove_if_abandoned(int folders, const std::string& name) {
  const std::optional<pid_t> pid = maker(name);
  if (!pid || kill(*pid, 0) == 0 || errno != ESRCH) return;
  const base::FileDescriptor folder(
      openat(folders, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!folder.valid() || fstat(folder.get(), &status) != 0 || status.st_uid != geteuid() ||
      flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  for (const std::string& entry : names_in(folder.get())) unlinkat(folder.get(), entry.c_str(), 0);
  unlinkat(folders, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

RunFolder::RunFolder() {
  const char* variable = std::getenv("TMPDIR");
  const std::string temporary = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  // Failures to clean up after others never stop this run.
  if (const base::FileDescriptor folders(
          open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folders.valid()) {
    for (const std::string& name : names_in(folders.get())) {
      remove_if_abandoned(folders.get(), name);
    }
  }
  std::string pattern =
      (std::filesystem::path(temporary) / fmt::format("{}{}-{}", kPrefix, getpid(), kUnique))
          .string();
  if (mkdtemp(pattern.data()) == nullptr) {
    fail(fmt::format("cannot create a folder for the audit in {}: {}", temporary,
                     std::strerror(errno)));
  }
  path_ = pattern;
  // The lock tells a kiv that cannot see this one's process (another PID namespace) that the
  // folder is in use; the folder is new, so it is free. The program's processes inherit it, so
  // that it stays held while one of them lives on after this kiv, still writing here.
  locked_ = base::FileDescriptor(open(pattern.c_str(), O_RDONLY | O_DIRECTORY));
  if (locked_.valid()) flock(locked_.get(), LOCK_EX | LOCK_NB);
}

RunFolder::~RunFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kiv::cli
