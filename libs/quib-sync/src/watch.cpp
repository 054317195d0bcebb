// The inotify layer of the directory watcher. The reader drains the kernel's queue as fast as it
// fills (so a burst of writes loses nothing while the queue holds) into a queue of our own that
// has no bound, and the forwarder hands items on one by one; a slow receiver slows only the
// forwarder. Directories that appear are watched at once; their content created before the
// watch was in place is not reported.
#include "quib/sync/watch.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <unordered_map>

#include "quib/codec/text_writer.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/sync/log.hpp"

namespace quib::sync {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string kind_of(std::uint32_t mask) {
  const bool dir = (mask & IN_ISDIR) != 0;
  if (mask & IN_CREATE) return dir ? "Create(Folder)" : "Create(File)";
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return dir || (mask & IN_DELETE_SELF) ? "Remove(Folder)" : "Remove(File)";
  if (mask & IN_MODIFY) return "Modify(Data(Any))";
  if (mask & IN_ATTRIB) return "Modify(Metadata(Any))";
  if (mask & IN_CLOSE_WRITE) return "Access(Close(Write))";
  if (mask & IN_MOVED_FROM) return "Modify(Name(From))";
  if (mask & IN_MOVED_TO) return "Modify(Name(To))";
  if (mask & IN_MOVE_SELF) return "Modify(Name(Any))";
  return "Other";
}

}  // namespace

std::expected<std::unique_ptr<DirectoryWatcher>, Error> DirectoryWatcher::start(
    const std::filesystem::path& dir, Deliver deliver) {
  auto watcher = create(std::move(deliver));
  if (!watcher) return watcher;
  // Watches are set before run() starts the reader, because the reader uses watched_ without a
  // lock. Changes made in between wait in the kernel's queue.
  if (auto added = (*watcher)->add(dir, true); !added) return std::unexpected(std::move(added.error()));
  (*watcher)->run();
  return watcher;
}

std::expected<std::unique_ptr<DirectoryWatcher>, Error> DirectoryWatcher::create(Deliver deliver) {
  std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher());
  watcher->deliver_ = std::move(deliver);
  // Non-blocking, because read_loop drains until EAGAIN; a blocking read would hang on the empty
  // queue, where the wake descriptor cannot reach it.
  watcher->inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher->inotify_fd_ < 0) return std::unexpected(Error(ErrorKind::NotifyError, system_text(errno)));
  watcher->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (watcher->wake_fd_ < 0) return std::unexpected(Error(ErrorKind::NotifyError, system_text(errno)));
  return watcher;
}

std::expected<void, Error> DirectoryWatcher::add(const std::filesystem::path& dir, bool recursive) {
  const int root = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask | IN_ONLYDIR);
  if (root < 0) {
    return std::unexpected(Error(ErrorKind::NotifyError,
                                 system_text(errno) + ": " + codec::lossy_utf8(dir.native())));
  }
  // The kernel returns the same descriptor for a directory watched already, so this assignment
  // replaces the earlier entry and makes the directory a root, while add_tree leaves an existing
  // entry alone.
  watched_[root] = Watched{dir, recursive, true};
  if (!recursive) return {};
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator
           it(dir, std::filesystem::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) add_tree(it->path(), false);
  }
  return {};
}

void DirectoryWatcher::run() {
  reader_ = std::thread([this] { read_loop(); });
  forwarder_ = std::thread([this] { forward_loop(); });
}

DirectoryWatcher::~DirectoryWatcher() {
  // Both threads must have ended before the descriptors close, or the reader could poll a number
  // the process has since reused.
  stop();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void DirectoryWatcher::request_stop() {
  {
    // The flag changes under the mutex although it is atomic: otherwise the forwarder could test
    // it, miss the notification and then sleep for good.
    std::lock_guard lock(mutex_);
    if (stopping_.exchange(true)) return;
  }
  ready_.notify_all();
  const std::uint64_t one = 1;
  // Wakes the reader out of poll. Nothing here reads the eventfd, so it stays readable, and a
  // reader busy with events still sees it at its next poll.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// Waits for a delivery in progress, so it must not run inside deliver_, where the forwarder would
// join itself; request_stop does not wait. A later call finds no thread joinable.
void DirectoryWatcher::stop() {
  request_stop();
  if (reader_.joinable()) reader_.join();
  if (forwarder_.joinable()) forwarder_.join();
}

void DirectoryWatcher::push(WatchItem item) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
  }
  ready_.notify_one();
}

// Only the directory itself, once; its content is walked by the caller or was empty when made.
void DirectoryWatcher::add_tree(const std::filesystem::path& dir, bool report_errors) {
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) {
    if (report_errors && errno != ENOENT) {
      push(std::string("cannot watch " + codec::lossy_utf8(dir.native()) + ": " + system_text(errno)));
    }
    return;
  }
  // A directory watched already keeps what it was watched as (an added directory stays one).
  watched_.try_emplace(wd, Watched{dir, true, false});
}

void DirectoryWatcher::read_loop() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_.load()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      push(std::string("poll failed: " + system_text(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) push(std::string("read failed: " + system_text(errno)));
        break;
      }
      // A rename within one read comes as a pair sharing a cookie: one event with both paths.
      std::unordered_map<std::uint32_t, std::filesystem::path> moved_from;
      std::vector<std::uint32_t> from_order;
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        // Records vary in length: len counts the name with its padding of NUL bytes. "a.yaml"
        // takes 16 bytes after the 16-byte header, so the next record starts 32 bytes on. Building
        // the string from name drops the padding.
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // An overflow event belongs to no watch (its wd is -1), so it has to be handled before the
        // lookup, which would drop it.
        if (event->mask & IN_Q_OVERFLOW) {
          push(std::string("the kernel's event queue overflowed; changes were lost"));
          continue;
        }
        if (event->mask & IN_IGNORED) {
          watched_.erase(event->wd);
          continue;
        }
        auto dir = watched_.find(event->wd);
        if (dir == watched_.end()) continue;
        // A copy, since add_tree below may insert into watched_.
        std::filesystem::path path = dir->second.path;
        if (event->len > 0) path /= std::string(event->name);
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && event->len == 0 && !dir->second.root) {
          continue;  // a subdirectory's own end is reported by its parent
        }
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && dir->second.recursive) {
          // The new directory is watched before its content is walked: a subdirectory made
          // meanwhile is met by the walk or raises its own IN_CREATE, and one met by both keeps a
          // single entry. IN_MOVED_TO needs the walk too, as a directory moved in may bring a
          // whole tree.
          add_tree(path, true);
          std::error_code ec;
          for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
               it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) add_tree(it->path(), true);
          }
        }
        if (event->mask & IN_MOVED_FROM) {
          // Held back in case the other half follows in this read. If it does, a rename of a to b
          // becomes one event with paths a and b; an IN_MOVED_TO without a partner falls through
          // to kind_of.
          moved_from[event->cookie] = path;
          from_order.push_back(event->cookie);
          continue;
        }
        if (event->mask & IN_MOVED_TO) {
          auto from = moved_from.find(event->cookie);
          if (from != moved_from.end()) {
            push(WatchEvent{{from->second, path}, "Modify(Name(Both))"});
            moved_from.erase(from);
            continue;
          }
        }
        push(WatchEvent{{path}, kind_of(event->mask)});
      }
      // Halves left unmatched, such as a file moved out of the tree, are reported after the read's
      // other events, in order of arrival, which the unordered map alone would lose.
      for (std::uint32_t cookie : from_order) {
        auto from = moved_from.find(cookie);
        if (from != moved_from.end()) push(WatchEvent{{from->second}, "Modify(Name(From))"});
      }
    }
  }
}

void DirectoryWatcher::forward_loop() {
  for (;;) {
    WatchItem item;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      // Stopping wins over a filled queue: items still waiting are dropped.
      if (stopping_.load()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called without the mutex, so push does not wait for a slow receiver.
    deliver_(std::move(item));
  }
}

// Makes paths relative to watched and drops those whose first component is then .git or
// node_modules. With /p watched, /p/.git/HEAD is dropped, /p/sub/.git/x is kept as sub/.git/x, /p
// itself becomes an empty path, and an absolute path outside /p is kept whole.
std::vector<std::filesystem::path> watch_ignore_filter(const std::vector<std::filesystem::path>& paths,
                                                        const std::filesystem::path& watched) {
  std::vector<std::filesystem::path> out;
  for (const auto& path : paths) {
    std::filesystem::path shown = path;
    auto p = path.begin();
    auto w = watched.begin();
    for (; w != watched.end() && p != path.end() && *w == *p; ++w, ++p) {
    }
    // A trailing separator of the watched directory leaves an empty last component.
    if (w != watched.end() && w->empty() && std::next(w) == watched.end()) ++w;
    if (w == watched.end()) {
      std::filesystem::path rest;
      for (; p != path.end(); ++p) rest /= *p;
      shown = rest;
    }
    const auto first = shown.begin();
    if (shown.is_relative() && first != shown.end() &&
        (first->native() == ".git" || first->native() == "node_modules")) {
      continue;
    }
    out.push_back(std::move(shown));
  }
  return out;
}

std::expected<std::string, std::string> watch_event_to_json_text(const WatchEvent& event) {
  std::string out = R"({"paths":[)";
  for (const auto& path : event.paths) {
    if (!codec::is_utf8(path.native())) return std::unexpected("path contains invalid UTF-8 characters");
    // The bracket comes last just before the first path; later the text ends with a string's
    // closing quote, even for a name that ends in a bracket.
    if (out.back() != '[') out.push_back(',');
    codec::append_json_string(out, path.native());
  }
  out += R"(],"kind":)";
  codec::append_json_string(out, event.kind);
  out.push_back('}');
  return out;
}

}  // namespace quib::sync
