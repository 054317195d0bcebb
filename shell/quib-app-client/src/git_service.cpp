#include "git_service.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "inotify_watcher.hpp"
#include "quib/codec/codec.hpp"
#include "quib/sync/sync_file.hpp"

namespace quib::app_client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStopEventPrefix = "git-watch-unlisten-";
constexpr std::chrono::milliseconds kDebounce{250};

spdlog::logger& watcher_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      spdlog::default_logger()->clone("quib_app_client::git_watcher");
  return *logger;
}
spdlog::logger& stream_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      spdlog::default_logger()->clone("quib_app_client::rpc_ext");
  return *logger;
}

// The path without a trailing separator and without "." or ".." parts.
fs::path normal(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  fs::path out = (ec ? path : canonical).lexically_normal();
  if (out.has_filename() || out == out.root_path()) return out;
  return out.parent_path();
}

// Whether `path` is `dir` or lies below it, compared component by component.
bool inside(const fs::path& path, const fs::path& dir) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

void emit_worktree_status(const shell::Window& window, const fs::path& dir,
                          const std::string& event) {
  auto entries = git::git_worktree_status(dir);
  if (!entries) {
    watcher_log().warn("Failed to get git worktree status: {}", entries.error().message());
    return;
  }
  // In the entries' own key order, as the command answers.
  std::string payload = codec::to_json_text(git::GitWorktreeStatus{std::move(*entries)});
  if (auto emitted = window.emit(event, std::move(payload)); !emitted) {
    stream_log().warn("Failed to emit stream event: {}", emitted.error().message());
  }
}

}  // namespace

std::expected<void, AppError> watch_common_dir_error(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(AppError::generic("Failed to watch Git common dir: " + outcome.error()));
  return {};
}

std::expected<void, AppError> watch_refs_error(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(AppError::generic("Failed to watch Git refs: " + outcome.error()));
  return {};
}

// One watch: the inotify watcher and the thread that reads it, debounces and emits. The thread
// is owned here and joined when the watch goes.
class WorktreeWatch {
 public:
  WorktreeWatch(InotifyWatcher watcher, shell::Window window, fs::path dir, git::RepoPaths paths,
                std::string event, int wake_fd)
      : watcher_(std::move(watcher)),
        window_(std::move(window)),
        dir_(std::move(dir)),
        paths_{normal(paths.workdir), normal(paths.git_dir), normal(paths.common_dir)},
        event_(std::move(event)),
        wake_fd_(wake_fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~WorktreeWatch() {
    request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
  }
  WorktreeWatch(const WorktreeWatch&) = delete;
  WorktreeWatch& operator=(const WorktreeWatch&) = delete;

  void request_stop() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  bool is_relevant(const InotifyWatcher::Item& item) const {
    if (item.error) {
      watcher_log().error("Git watch error: {}", *item.error);
      // Events were lost: the status is read again rather than left stale.
      return item.error->find("overflow") != std::string::npos;
    }
    for (const auto& path : item.paths) {
      if (inside(path, paths_.git_dir) || inside(path, paths_.common_dir)) return true;
      if (!inside(path, paths_.workdir)) continue;
      const std::string relative = path.lexically_relative(paths_.workdir).generic_string();
      auto ignored = git::git_is_path_ignored(dir_, relative);
      if (!ignored) {
        watcher_log().debug("Failed to check Git ignore status for \"{}\": {}", relative,
                            ignored.error().message());
        return true;
      }
      if (!*ignored) return true;
    }
    return false;
  }

  void run() {
    std::vector<InotifyWatcher::Item> items;
    while (true) {
      items.clear();
      if (watcher_.wait(-1, wake_fd_, items) == InotifyWatcher::Wait::Woken) return;
      bool relevant = false;
      for (const auto& item : items) {
        if (is_relevant(item)) {
          relevant = true;
          break;
        }
      }
      if (!relevant) continue;
      emit_worktree_status(window_, dir_, event_);
      // Whatever else happens in the window is covered by the emit that closes it; a stop that
      // arrives meanwhile takes effect after it.
      const auto deadline = std::chrono::steady_clock::now() + kDebounce;
      while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        items.clear();
        watcher_.wait(static_cast<int>(left.count()), -1, items);
        for (const auto& item : items) (void)is_relevant(item);
      }
      emit_worktree_status(window_, dir_, event_);
    }
  }

  InotifyWatcher watcher_;
  shell::Window window_;
  fs::path dir_;
  git::RepoPaths paths_;
  std::string event_;
  int wake_fd_;
  std::thread thread_;
};

AppError git_error(const git::Error& error) {
  return AppError::wrapped(AppErrorKind::GitError, error.message(), error.debug());
}

git::SyncFileReader sync_file_reader() {
  // A file that is not a sync record, or that does not read, shows as no record.
  auto value = [](auto read) -> std::optional<codec::Json> {
    if (!read || !*read) return std::nullopt;
    return sync::sync_model_to_json_value((*read)->model);
  };
  return {
      .from_bytes = [value](std::string_view bytes, const std::filesystem::path& path) {
        return value(sync::sync_model_from_file_bytes(bytes, path));
      },
      .from_file = [value](const std::filesystem::path& path) {
        return value(sync::sync_model_from_file(path));
      },
  };
}

GitService::GitService(git::SyncFileReader reader) : reader_(std::move(reader)) {}

GitService::~GitService() { stop(); }

std::string GitService::stop_event_name() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Two watches started in the same millisecond must not share a stop event.
  last_millis_ = std::max(now, last_millis_ + 1);
  return std::string(kStopEventPrefix) + std::to_string(last_millis_);
}

std::expected<std::string, AppError> GitService::watch_worktree(shell::Window window, fs::path dir,
                                                                std::string event) {
  auto paths = git::git_repo_paths(dir);
  if (!paths) return std::unexpected(git_error(paths.error()));
  auto watcher = InotifyWatcher::create();
  if (!watcher) {
    return std::unexpected(AppError::generic("Failed to watch Git repository: " + watcher.error()));
  }
  if (auto added = watcher->watch(dir, true); !added) {
    return std::unexpected(AppError::generic("Failed to watch Git sync directory: " + added.error()));
  }
  if (auto added = watcher->watch(paths->git_dir, false); !added) {
    return std::unexpected(AppError::generic("Failed to watch Git metadata: " + added.error()));
  }
  if (normal(paths->common_dir) != normal(paths->git_dir)) {
    auto added = watch_common_dir_error(watcher->watch(paths->common_dir, false));
    if (!added) return std::unexpected(std::move(added.error()));
  }
  std::error_code ec;
  if (fs::path refs = paths->common_dir / "refs"; fs::is_directory(refs, ec)) {
    auto added = watch_refs_error(watcher->watch(refs, true));
    if (!added) return std::unexpected(std::move(added.error()));
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    return std::unexpected(AppError::generic("Failed to watch Git repository: " +
                                             std::generic_category().message(errno)));
  }

  emit_worktree_status(window, dir, event);

  shell::App app = window.app();
  std::unique_lock lock(mutex_);
  if (stopped_) {
    ::close(wake_fd);
    return std::unexpected(AppError::generic("Failed to watch Git repository: shutting down"));
  }
  auto ended = std::move(ended_);  // joined once the lock is released
  ended_.clear();
  const std::uint64_t id = next_id_++;
  watches_.emplace(id, std::make_unique<WorktreeWatch>(std::move(*watcher), std::move(window),
                                                        std::move(dir), std::move(*paths),
                                                        std::move(event), wake_fd));
  std::string stop_event = stop_event_name();
  lock.unlock();
  app.listen(stop_event, [service = weak_from_this(), weak = shell::WeakApp(app), id](
                             shell::ListenerId listener, const std::string&) {
    if (auto running = weak.lock()) running->unlisten(listener);
    if (auto owner = service.lock()) owner->stop_watch(id);
  });
  return stop_event;
}

void GitService::stop_watch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = watches_.find(id);
  if (found == watches_.end()) {
    watcher_log().warn("Failed to send git watch cancel signal {}", "the watch has ended");
    return;
  }
  found->second->request_stop();
  ended_.push_back(std::move(found->second));
  watches_.erase(found);
}

void GitService::stop() {
  runner_.stop();
  std::map<std::uint64_t, std::unique_ptr<WorktreeWatch>> watches;
  std::vector<std::unique_ptr<WorktreeWatch>> ended;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    watches.swap(watches_);
    ended.swap(ended_);
  }
  // Destroying a watch stops and joins its thread.
}

}  // namespace quib::app_client
