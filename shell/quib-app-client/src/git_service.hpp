// The git integration's service in the state registry: the runner of the git program, the
// reader of sync files for the status, the lane the git work runs on (git_lane.hpp) and the
// worktree watches. Stopping it (at shutdown, before the runtime's threads are joined) kills the
// git programs still running, stops and joins every watch and waits a bounded time for the lane.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "git_lane.hpp"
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

// What a git operation uses, copied into each piece of work on the lane: work that outlives its
// waiter, or the service, holds nothing that goes away under it. Copies of the runner share its
// stop.
struct GitTools {
  git::GitRunner runner;
  git::SyncFileReader reader;
};

struct GitLimits {
  std::size_t threads = 4;
  // For work on a repository alone; the exchanges with remotes have none but the runner's stop.
  std::chrono::milliseconds local = std::chrono::seconds(30);
};

// The error of git work given up on, or refused by the lane.
AppError git_timeout_error(std::chrono::milliseconds limit);
AppError git_refused_error(const std::string& reason);

class GitService : public std::enable_shared_from_this<GitService> {
 public:
  explicit GitService(git::SyncFileReader reader, GitLimits limits = {});
  ~GitService();
  GitService(const GitService&) = delete;
  GitService& operator=(const GitService&) = delete;

  GitTools tools() const { return {runner_, reader_}; }
  GitLane& lane() { return lane_; }
  const GitLimits& limits() const { return limits_; }

  // Watches `dir` and the repository's git metadata, emits the worktree status to `window` as
  // `event` at once and again after relevant changes (at most twice per 250 ms), and listens
  // for the returned stop event. Runs on the lane; a start whose waiter gave up (`abandoned`)
  // leaves no watch behind.
  [[nodiscard]] std::expected<std::string, AppError> watch_worktree(shell::Window window,
                                                                    std::filesystem::path dir,
                                                                    std::string event,
                                                                    std::stop_token abandoned);
  // Kills the git programs, ends the watches and waits at most `limit` for the lane's threads:
  // false when some are still held (by a damaged repository).
  [[nodiscard]] bool stop(std::chrono::milliseconds limit);

 private:
  void stop_watch(std::uint64_t id);
  // "git-watch-unlisten-" and the start time in milliseconds, never the same twice.
  std::string stop_event_name();

  git::GitRunner runner_;
  git::SyncFileReader reader_;
  const GitLimits limits_;
  // Declared before the watches: their threads wait on it.
  GitLane lane_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;
  std::int64_t last_millis_ = 0;
  std::map<std::uint64_t, std::unique_ptr<WorktreeWatch>> watches_;
  // Stopped watches whose threads end on their own; joined by the next start or stop.
  std::vector<std::unique_ptr<WorktreeWatch>> ended_;
};

}  // namespace quib::app_client
