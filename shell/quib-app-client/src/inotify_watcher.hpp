// A small file watcher over Linux inotify for the git worktree watch: directories watched alone
// or with the tree below them (directories made later are watched as they appear), and events
// read as the absolute paths they concern. The caller's thread waits in poll on the inotify
// descriptor and on a wake-up descriptor of its own, so nothing polls on a timer.
//
// Not thread-safe: one thread owns a watcher. Dropping it removes every watch.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quib::app_client {

class InotifyWatcher {
 public:
  struct Item {
    std::vector<std::filesystem::path> paths;  // absolute
    std::optional<std::string> error;          // a watcher error instead of an event
  };
  enum class Wait { Items, TimedOut, Woken };

  [[nodiscard]] static std::expected<InotifyWatcher, std::string> create();
  InotifyWatcher(InotifyWatcher&& other) noexcept;
  InotifyWatcher& operator=(InotifyWatcher&&) = delete;
  ~InotifyWatcher();

  [[nodiscard]] std::expected<void, std::string> watch(const std::filesystem::path& dir,
                                                       bool recursive);
  // Waits up to `timeout_ms` (-1: no limit) for events, or until `wake_fd` (when not -1) is
  // readable, and appends what it read to `out`.
  Wait wait(int timeout_ms, int wake_fd, std::vector<Item>& out);

 private:
  explicit InotifyWatcher(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, std::string> add_one(const std::filesystem::path& dir,
                                                         bool recursive);
  void read_events(std::vector<Item>& out);

  struct Watched {
    std::filesystem::path path;
    bool recursive = false;
  };
  int fd_ = -1;
  std::map<int, Watched> watched_;
};

}  // namespace quib::app_client
