#include "plugin_dir_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kiv/log/log.hpp"
#include "plugin_log.hpp"

namespace kiv::device_plugin {

PluginDirWatch::PluginDirWatch(const std::filesystem::path& dir, int stop_fd)
    : changes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), stop_fd_(stop_fd) {
  constexpr std::uint32_t kEvents =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (!changes_.valid() || ::inotify_add_watch(changes_.get(), dir.c_str(), kEvents) < 0) {
    log::debug(kLogTarget, "folder not watched, looked at on time alone",
               log::field("dir", dir.string()), log::field("error", std::strerror(errno)));
  }
}

PluginDirWatch::Wake PluginDirWatch::wait(std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> watched{{{stop_fd_, POLLIN, 0}, {changes_.get(), POLLIN, 0}}};
  const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
  if (ready <= 0) return Wake::timeout;
  if (watched[0].revents != 0) return Wake::stop;
  // Beyond that something changed, only the names of files made are kept.
  alignas(inotify_event) std::array<char, 4096> events;
  ssize_t count = 0;
  while ((count = ::read(changes_.get(), events.data(), events.size())) > 0) {
    for (ssize_t at = 0; at < count;) {
      inotify_event event;
      std::memcpy(&event, events.data() + at, sizeof event);
      if (event.len > 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        made_.emplace(events.data() + at + sizeof event);
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return Wake::changed;
}

bool PluginDirWatch::take_made(std::string_view name) {
  const auto found = made_.find(name);
  if (found == made_.end()) return false;
  made_.erase(found);
  return true;
}

}  // namespace kiv::device_plugin
