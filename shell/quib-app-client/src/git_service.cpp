#include "git_service.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "quib/codec/codec.hpp"
#include "quib/sync/sync_file.hpp"
#include "quib/sync/watch.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStopEventPrefix = "git-watch-unlisten-";
constexpr std::chrono::milliseconds kDebounce{250};

spdlog::logger& watcher_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client::git_watcher");
  return *logger;
}
spdlog::logger& stream_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client::rpc_ext");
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

// Emits the worktree status, or logs why there is none.
void emit_entries(const shell::Window& window, const std::string& event,
                  git::Result<std::vector<git::GitWorktreeStatusEntry>> entries) {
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

// A value the lane's work leaves for the watch thread, under a lock of its own.
template <class T>
struct LaneResult {
  void put(T value) {
    std::lock_guard lock(mutex);
    held = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex);
    return std::exchange(held, std::nullopt);
  }
  std::mutex mutex;
  std::optional<T> held;
};

}  // namespace

std::expected<void, AppError> watch_common_dir_error(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(AppError::generic("Failed to watch Git common dir: " + outcome.error()));
  return {};
}

std::expected<void, AppError> watch_refs_error(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(AppError::generic("Failed to watch Git refs: " + outcome.error()));
  return {};
}

// One watch: the directory watcher, whose items queue here, and the thread that takes them,
// debounces and emits. The thread and the watcher are owned here and stopped when the watch goes.
// Its git work runs on the lane, so its stop takes effect at once even while a damaged repository
// holds that work.
class WorktreeWatch {
 public:
  WorktreeWatch(shell::Window window, fs::path dir, git::RepoPaths paths, std::string event, int wake_fd,
                GitLane& lane, std::chrono::milliseconds limit)
      : window_(std::move(window)),
        dir_(std::move(dir)),
        paths_{normal(paths.workdir), normal(paths.git_dir), normal(paths.common_dir)},
        event_(std::move(event)),
        wake_fd_(wake_fd),
        lane_(lane),
        limit_(limit) {}
  ~WorktreeWatch() {
    request_stop();
    if (watcher_) watcher_->stop();
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
  }
  WorktreeWatch(const WorktreeWatch&) = delete;
  WorktreeWatch& operator=(const WorktreeWatch&) = delete;

  // The watcher's items go to this watch's queue.
  sync::DirectoryWatcher::Deliver deliver() {
    return [this](sync::WatchItem item) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
      }
      ready_.notify_one();
    };
  }
  // Takes the watcher, whose directories are added, and starts it and the thread.
  void start(std::unique_ptr<sync::DirectoryWatcher> watcher) {
    watcher_ = std::move(watcher);
    watcher_->run();
    thread_ = std::thread([this] { run(); });
  }

  void request_stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    std::uint64_t one = 1;  // ends the lane's wait too
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  enum class Verdict : std::uint8_t { Relevant, Quiet, Stopped };

  // Logs the watcher's error; lost events (an overflow) count as a change, so the status is read
  // again rather than left stale.
  static bool error_is_change(const std::string& error) {
    watcher_log().error("Git watch error: {}", error);
    return error.find("overflow") != std::string::npos;
  }

  // Whether the items hold a change the status shows: anything in the git metadata, or a file of
  // the working tree that git does not ignore (asked on the lane).
  Verdict relevance(const std::vector<sync::WatchItem>& items) {
    std::vector<std::string> worktree_paths;
    for (const auto& item : items) {
      if (const auto* error = std::get_if<std::string>(&item)) {
        if (error_is_change(*error)) return Verdict::Relevant;
        continue;
      }
      for (const auto& path : std::get<sync::WatchEvent>(item).paths) {
        if (inside(path, paths_.git_dir) || inside(path, paths_.common_dir)) {
          return Verdict::Relevant;
        }
        if (!inside(path, paths_.workdir)) continue;
        worktree_paths.push_back(path.lexically_relative(paths_.workdir).generic_string());
      }
    }
    if (worktree_paths.empty()) return Verdict::Quiet;
    auto answer = std::make_shared<LaneResult<bool>>();
    auto check = [answer, dir = dir_, relatives = std::move(worktree_paths)](std::stop_token stop) {
      bool relevant = false;
      for (const auto& relative : relatives) {
        if (stop.stop_requested()) break;
        auto ignored = git::git_is_path_ignored(dir, relative);
        if (!ignored) {
          watcher_log().debug("Failed to check Git ignore status for \"{}\": {}", relative,
                              ignored.error().message());
        }
        if (!ignored || !*ignored) {
          relevant = true;
          break;
        }
      }
      answer->put(relevant);
    };
    auto waited = lane_.run_and_wait(std::move(check), limit_, wake_fd_);
    if (waited.outcome == GitLane::Wait::Stopped) return Verdict::Stopped;
    if (waited.outcome != GitLane::Wait::Done) {
      watcher_log().debug("Failed to check Git ignore status: {}", wait_failure(waited));
      return Verdict::Relevant;
    }
    return answer->take().value_or(true) ? Verdict::Relevant : Verdict::Quiet;
  }

  // The status, read on the lane and emitted from here; false when the watch was stopped first.
  bool emit_status() {
    using Entries = git::Result<std::vector<git::GitWorktreeStatusEntry>>;
    auto slot = std::make_shared<LaneResult<Entries>>();
    auto read = [slot, dir = dir_](std::stop_token) { slot->put(git::git_worktree_status(dir)); };
    auto waited = lane_.run_and_wait(std::move(read), limit_, wake_fd_);
    if (waited.outcome == GitLane::Wait::Stopped) return false;
    auto entries = slot->take();
    if (waited.outcome != GitLane::Wait::Done || !entries) {
      watcher_log().warn("Failed to get git worktree status: {}", wait_failure(waited));
      return true;
    }
    emit_entries(window_, event_, std::move(*entries));
    return true;
  }

  std::string wait_failure(const GitLane::Waited& waited) const {
    if (waited.outcome == GitLane::Wait::Refused) return git_refused_error(waited.refusal).message();
    return git_timeout_error(limit_).message();
  }

  // Moves the queued items to `out`, waiting for one until `deadline` (none: no limit); false once
  // the watch is stopping.
  bool take(std::optional<std::chrono::steady_clock::time_point> deadline, std::vector<sync::WatchItem>& out) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return stopping_ || !queue_.empty(); };
    if (deadline) {
      ready_.wait_until(lock, *deadline, ready);
    } else {
      ready_.wait(lock, ready);
    }
    if (stopping_) return false;
    std::ranges::move(queue_, std::back_inserter(out));
    queue_.clear();
    return true;
  }

  void run() {
    std::vector<sync::WatchItem> items;
    while (true) {
      items.clear();
      if (!take(std::nullopt, items)) return;
      const Verdict verdict = relevance(items);
      if (verdict == Verdict::Stopped) return;
      if (verdict == Verdict::Quiet) continue;
      if (!emit_status()) return;
      // Whatever else happens in the window is covered by the emit that closes it.
      const auto deadline = std::chrono::steady_clock::now() + kDebounce;
      while (std::chrono::steady_clock::now() < deadline) {
        items.clear();
        if (!take(deadline, items)) return;
        for (const auto& item : items) {
          if (const auto* error = std::get_if<std::string>(&item)) (void)error_is_change(*error);
        }
      }
      if (!emit_status()) return;
    }
  }

  shell::Window window_;
  fs::path dir_;
  git::RepoPaths paths_;
  std::string event_;
  int wake_fd_;
  GitLane& lane_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<sync::WatchItem> queue_;
  bool stopping_ = false;
  std::unique_ptr<sync::DirectoryWatcher> watcher_;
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
      .may_hold_record = [](const std::filesystem::path& name) { return sync::can_hold_record(name); },
      .from_bytes = [value](std::string_view bytes, const std::filesystem::path& path) {
        return value(sync::sync_model_from_file_bytes(bytes, path));
      },
      .from_file = [value](const std::filesystem::path& path) {
        return value(sync::sync_model_from_file(path));
      },
      .max_bytes = sync::kMaxSyncFileBytes,
  };
}

AppError git_timeout_error(std::chrono::milliseconds limit) {
  return git_error(git::Error::generic("the operation did not finish within " +
                                       seconds_text(limit) + "; the repository may be damaged"));
}

AppError git_refused_error(const std::string& reason) {
  return git_error(git::Error::generic(reason));
}

GitService::GitService(git::SyncFileReader reader, GitLimits limits)
    : reader_(std::move(reader)), limits_(limits), lane_(limits.threads) {}

GitService::~GitService() { (void)stop(std::chrono::milliseconds(0)); }

std::string GitService::stop_event_name() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Two watches started in the same millisecond must not share a stop event.
  last_millis_ = std::max(now, last_millis_ + 1);
  return std::string(kStopEventPrefix) + std::to_string(last_millis_);
}

std::expected<std::string, AppError> GitService::watch_worktree(shell::Window window, fs::path dir,
                                                                std::string event,
                                                                std::stop_token abandoned) {
  auto paths = git::git_repo_paths(dir);
  if (!paths) return std::unexpected(git_error(paths.error()));
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    return std::unexpected(AppError::generic("Failed to watch Git repository: " +
                                             std::generic_category().message(errno)));
  }
  auto watch = std::make_unique<WorktreeWatch>(window, dir, *paths, event, wake_fd, lane_, limits_.local);
  // Declared after the watch it delivers to, so it goes first.
  auto watcher = sync::DirectoryWatcher::create(watch->deliver());
  if (!watcher) {
    return std::unexpected(AppError::generic("Failed to watch Git repository: " + watcher.error().detail()));
  }
  auto add = [&watcher](const fs::path& watched, bool recursive) -> std::expected<void, std::string> {
    auto added = (*watcher)->add(watched, recursive);
    if (!added) return std::unexpected(added.error().detail());
    return {};
  };
  if (auto added = add(dir, true); !added) {
    return std::unexpected(AppError::generic("Failed to watch Git sync directory: " + added.error()));
  }
  if (auto added = add(paths->git_dir, false); !added) {
    return std::unexpected(AppError::generic("Failed to watch Git metadata: " + added.error()));
  }
  if (normal(paths->common_dir) != normal(paths->git_dir)) {
    auto added = watch_common_dir_error(add(paths->common_dir, false));
    if (!added) return std::unexpected(std::move(added.error()));
  }
  std::error_code ec;
  if (fs::path refs = paths->common_dir / "refs"; fs::is_directory(refs, ec)) {
    auto added = watch_refs_error(add(refs, true));
    if (!added) return std::unexpected(std::move(added.error()));
  }

  emit_entries(window, event, git::git_worktree_status(dir));

  shell::App app = window.app();
  std::unique_lock lock(mutex_);
  if (stopped_ || abandoned.stop_requested()) {
    const char* why = stopped_ ? "shutting down" : "the start took too long";
    return std::unexpected(AppError::generic(std::string("Failed to watch Git repository: ") + why));
  }
  auto ended = std::move(ended_);  // joined once the lock is released
  ended_.clear();
  const std::uint64_t id = next_id_++;
  watch->start(std::move(*watcher));
  watches_.emplace(id, std::move(watch));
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

bool GitService::stop(std::chrono::milliseconds limit) {
  runner_.stop();
  std::map<std::uint64_t, std::unique_ptr<WorktreeWatch>> watches;
  std::vector<std::unique_ptr<WorktreeWatch>> ended;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    watches.swap(watches_);
    ended.swap(ended_);
  }
  // Destroying a watch stops and joins its thread, which no git work holds up.
  watches.clear();
  ended.clear();
  return lane_.stop(limit);
}

}  // namespace quib::app_client
