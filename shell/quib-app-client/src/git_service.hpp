// The git integration's service in the state registry: the runner of the git program, the
// reader of sync files for the status, and the worktree watches. Stopping it (at shutdown, before
// the runtime's threads are joined) kills the git programs still running and stops and joins
// every watch.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quib/app_client/app_error.hpp"
#include "quib/git/git.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {

class WorktreeWatch;

// The reader of sync files handed to the git status.
git::SyncFileReader sync_file_reader();

AppError git_error(const git::Error& error);

// A failed registration of the repository's common directory, or of its "refs" directory, with
// the file watcher, as the watch command's error text.
[[nodiscard]] std::expected<void, AppError> watch_common_dir_error(
    std::expected<void, std::string> outcome);
[[nodiscard]] std::expected<void, AppError> watch_refs_error(
    std::expected<void, std::string> outcome);

class GitService : public std::enable_shared_from_this<GitService> {
 public:
  explicit GitService(git::SyncFileReader reader);
  ~GitService();
  GitService(const GitService&) = delete;
  GitService& operator=(const GitService&) = delete;

  const git::GitRunner& runner() const { return runner_; }
  const git::SyncFileReader& reader() const { return reader_; }

  // Watches `dir` and the repository's git metadata, emits the worktree status to `window` as
  // `event` at once and again after relevant changes (at most twice per 250 ms), and listens
  // for the returned stop event.
  [[nodiscard]] std::expected<std::string, AppError> watch_worktree(shell::Window window,
                                                                    std::filesystem::path dir,
                                                                    std::string event);
  void stop();

 private:
  void stop_watch(std::uint64_t id);
  // "git-watch-unlisten-" and the start time in milliseconds, never the same twice.
  std::string stop_event_name();

  git::GitRunner runner_;
  git::SyncFileReader reader_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;
  std::int64_t last_millis_ = 0;
  std::map<std::uint64_t, std::unique_ptr<WorktreeWatch>> watches_;
  // Stopped watches whose threads end on their own; joined by the next start or stop.
  std::vector<std::unique_ptr<WorktreeWatch>> ended_;
};

}  // namespace quib::app_client
