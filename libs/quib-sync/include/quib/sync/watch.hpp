// The directory watcher of the sync and of the git worktree watch: inotify over directories, each
// alone or with every directory below it (new ones are added as they appear), read on a thread of
// its own that never waits for anyone, and delivered in order on a forwarding thread. Both threads belong to the watcher: stop() (or
// the destructor) ends and joins them, and nothing is delivered once stop was asked for.
// Linux only, like the rest of the program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quib/sync/sync_file.hpp"

namespace quib::sync {

// One change: the absolute paths it concerns and its kind, named after the change ("Create(File)",
// "Modify(Data(Any))", "Modify(Name(Both))", "Remove(Folder)", "Access(Close(Write))", "Other").
struct WatchEvent {
  std::vector<std::filesystem::path> paths;
  std::string kind;
  bool operator==(const WatchEvent&) const = default;
};

// What the watcher delivers: a change, or an error of the watch itself (a lost queue of events,
// a directory that could not be added).
using WatchItem = std::variant<WatchEvent, std::string>;

class DirectoryWatcher {
 public:
  using Deliver = std::function<void(WatchItem)>;

  // Watches `dir` and everything below it; each item goes to `deliver` on the forwarding thread,
  // one at a time, in the order seen. Fails with NotifyError when inotify cannot be set up or
  // `dir` cannot be watched (it does not exist, it is no directory).
  [[nodiscard]] static std::expected<std::unique_ptr<DirectoryWatcher>, Error> start(
      const std::filesystem::path& dir, Deliver deliver);

  // A watcher of several directories: `add` each, then `run` starts the threads. What changes
  // between an add and the run waits in the kernel's queue and is delivered then.
  [[nodiscard]] static std::expected<std::unique_ptr<DirectoryWatcher>, Error> create(Deliver deliver);
  // Watches `dir`, with the tree below it when `recursive`; before `run` only. Fails with
  // NotifyError "<system message>: <dir>" when `dir` cannot be watched.
  [[nodiscard]] std::expected<void, Error> add(const std::filesystem::path& dir, bool recursive);
  void run();

  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;
  ~DirectoryWatcher();

  // Asks both threads to end without waiting for them: safe from any thread, a delivery
  // included. Nothing is delivered after it returns, beyond a delivery already running.
  void request_stop();
  // request_stop, then joins both threads. Not from inside a delivery.
  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  DirectoryWatcher() = default;
  void read_loop();
  void forward_loop();
  void push(WatchItem item);
  void add_tree(const std::filesystem::path& dir, bool report_errors);

  struct Watched {
    std::filesystem::path path;
    bool recursive = true;
    bool root = false;  // one of the added directories, whose own end is reported
  };
  int inotify_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the reader's poll
  Deliver deliver_;
  std::map<int, Watched> watched_;  // reader thread only, after run
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WatchItem> queue_;  // unbounded: the reader never waits for the forwarder
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::thread forwarder_;
};

// The paths of one event as the window receives them: each made relative to `watched` (when it
// lies inside it, compared whole component by whole component), and left out when its first
// component is exactly ".git" or "node_modules".
std::vector<std::filesystem::path> watch_ignore_filter(const std::vector<std::filesystem::path>& paths,
                                                        const std::filesystem::path& watched);

// The stream payload as JSON text, {"paths": [...], "kind": "..."} in that order; fails with
// "path contains invalid UTF-8 characters".
[[nodiscard]] std::expected<std::string, std::string> watch_event_to_json_text(
    const WatchEvent& event);

}  // namespace quib::sync
