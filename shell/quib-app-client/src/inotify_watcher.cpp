/*
 * Turns raw inotify records into paths through a map from watch descriptor to directory. The map
 * is filled by add_one; read_events looks each record up there, calls watch again for a directory
 * that appears under a recursive watch, and drops an entry when the kernel reports its watch as
 * ended. Callers sit in wait, which polls first and then drains the descriptor.
 */
#include "inotify_watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace quib::app_client {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<InotifyWatcher, std::string> InotifyWatcher::create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return InotifyWatcher(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
InotifyWatcher::InotifyWatcher(InotifyWatcher&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), watched_(std::move(other.watched_)) {}

InotifyWatcher::~InotifyWatcher() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor removes every watch
}

std::expected<void, std::string> InotifyWatcher::add_one(const fs::path& dir, bool recursive) {
  // The kernel returns the same descriptor for a directory already watched, so adding one again
  // replaces its entry, the recursive flag included.
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kEvents | IN_ONLYDIR);
  if (wd < 0) return std::unexpected(errno_text(errno) + ": " + dir.string());
  watched_[wd] = Watched{dir, recursive};
  return {};
}

std::expected<void, std::string> InotifyWatcher::watch(const fs::path& dir, bool recursive) {
  // Each directory is watched before its entries are listed, so a subdirectory made during the
  // walk is either listed or reported by an event. Only a failure on `dir` itself is returned.
  if (auto added = add_one(dir, recursive); !added) return added;
  if (!recursive) return {};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so the second test is what keeps the walk from watching a link's
    // target.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    // A directory gone meanwhile is not an error: its parent's event tells of it.
    (void)add_one(it->path(), true);
  }
  return {};
}

void InotifyWatcher::read_events(std::vector<Item>& out) {
  alignas(inotify_event) char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      // Advances before any `continue` below. A 16-byte header with a name field padded to 16
      // moves `at` by 32.
      at += sizeof(inotify_event) + event->len;
      // Tested before the lookup: an overflow record carries descriptor -1, which the map never
      // holds.
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        out.push_back({{}, std::string("inotify event queue overflowed")});
        continue;
      }
      auto found = watched_.find(event->wd);
      if (found == watched_.end()) continue;
      if ((event->mask & IN_IGNORED) != 0) {
        watched_.erase(found);
        continue;
      }
      fs::path path = found->second.path;
      // No name means the event concerns the watched directory itself.
      if (event->len > 0) path /= event->name;
      const bool new_dir = (event->mask & IN_ISDIR) != 0 &&
                           (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      if (new_dir && found->second.recursive) {
        if (auto added = watch(path, true); !added) out.push_back({{}, added.error()});
      }
      out.push_back({{std::move(path)}, std::nullopt});
    }
  }
}

InotifyWatcher::Wait InotifyWatcher::wait(int timeout_ms, int wake_fd, std::vector<Item>& out) {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int polled = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      out.push_back({{}, errno_text(errno)});
      return Wait::Items;
    }
    if (polled == 0) return Wait::TimedOut;
    // A wake-up wins over pending events, which stay queued for the next call; `wake_fd` is not
    // drained here.
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) return Wait::Woken;
    read_events(out);
    return Wait::Items;
  }
}

}  // namespace quib::app_client
