// The git commands: each reads its request, runs one operation of the git library and answers
// with the result. Work on the repository alone runs on the git service's lane (never on the
// blocking pool: a damaged repository may hold its thread for ever) and is given up after the
// service's limit (staging and unstaging then write nothing: the index is never left half
// changed); exchanges with remotes run on the outside threads and wait as long as they take
// (the runner's stop kills them at shutdown).
// Status, branch information and the worktree status are written in their fields' order; the
// other results as JSON values, keys in byte order. The worktree watch streams through the git
// service.
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "../git_service.hpp"
#include "call_scope.hpp"
#include "command_body.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/commands/requests_git.hpp"

namespace quib::app_client::app_commands {
namespace {

using namespace commands;
namespace fs = std::filesystem;

template <class T>
Result<T> lift_git(git::Result<T> result) {
  if (!result) return std::unexpected(git_error(result.error()));
  return std::move(*result);
}
Result<codec::Json> lift_git(git::Result<void> result) {
  if (!result) return std::unexpected(git_error(result.error()));
  return codec::Json(nullptr);
}

namespace asio = boost::asio;

GitService& service(const shell::Window& window) { return window.app().state<GitService>(); }

using LaneWork = std::function<Result<std::string>(std::stop_token)>;

// The first of the work and the timer to finish answers the awaiting command.
using LaneAnswer = std::function<void(std::exception_ptr, Result<std::string>)>;

struct LaneRace {
  std::mutex mutex;
  LaneAnswer answer;  // taken by the first
  std::shared_ptr<GitLane::Job> job;                 // once the lane took it
  bool gave_up = false;
  std::optional<asio::steady_timer> timer;

  LaneAnswer take() {
    std::lock_guard lock(mutex);
    return std::exchange(answer, nullptr);
  }
};

// On the timer's executor: the wait may be running on another thread.
void cancel_timer(const std::shared_ptr<LaneRace>& race) {
  if (race->timer) asio::post(race->timer->get_executor(), [race] { race->timer->cancel(); });
}

// `work` on the lane, awaited at most `limit` (none: as long as it takes). Given up, it is left to
// end on its thread and the command answers at once. An exception of the work is thrown here, so
// the command answers it as any body's.
asio::awaitable<Result<std::string>> on_lane(GitService& git,
                                             std::optional<std::chrono::milliseconds> limit,
                                             LaneWork work) {
  const auto executor = co_await asio::this_coro::executor;
  auto initiation = [&](auto handler) {
    // std::function needs a copyable closure; the handler is moved out into the posted answer.
    auto owned = std::make_shared<decltype(handler)>(std::move(handler));
    auto race = std::make_shared<LaneRace>();
    race->answer = [owned](std::exception_ptr thrown, Result<std::string> result) {
      auto target = asio::get_associated_executor(*owned);
      asio::post(target, [done = std::move(*owned), thrown,
                          result = std::move(result)]() mutable {
        std::move(done)(thrown, std::move(result));
      });
    };
    // The timer's wait starts before the work can end and cancel it from another thread.
    if (limit) {
      race->timer.emplace(executor, *limit);
      race->timer->async_wait([race, limit](const boost::system::error_code& error) {
        if (error) return;
        std::shared_ptr<GitLane::Job> job;
        LaneAnswer answer;
        {
          std::lock_guard lock(race->mutex);
          answer = std::exchange(race->answer, nullptr);
          race->gave_up = answer != nullptr;
          job = race->job;
        }
        if (!answer) return;
        if (job) job->abandon();
        answer(nullptr, std::unexpected(git_timeout_error(*limit)));
      });
    }
    auto job = git.lane().submit([race, work = std::move(work)](std::stop_token stop) {
      Result<std::string> result;
      std::exception_ptr thrown;
      try {
        result = work(std::move(stop));
      } catch (...) {
        thrown = std::current_exception();
      }
      if (auto answer = race->take()) answer(thrown, std::move(result));
      cancel_timer(race);
    });
    if (!job) {
      if (auto answer = race->take()) {
        answer(nullptr, std::unexpected(git_refused_error(job.error())));
      }
      cancel_timer(race);
      return;
    }
    bool gave_up = false;
    {
      std::lock_guard lock(race->mutex);
      race->job = *job;
      gave_up = race->gave_up;
    }
    if (gave_up) (*job)->abandon();
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, Result<std::string>)>(
      initiation, asio::use_awaitable);
}

// Where a command's work waits: on the repository alone, or on a remote too.
enum class Reach : std::uint8_t { Local, Remote };
// How its result is written: in its fields' order, or as a JSON value (keys in byte order).
enum class Text : std::uint8_t { Fields, Value };

template <class Work>
struct GitRequestOf;
template <class R, class Req>
struct GitRequestOf<R (*)(const GitTools&, const Req&)> {
  using type = Req;
};
// Work that looks at the lane's token: given up on, it leaves the repository as it was.
template <class R, class Req>
struct GitRequestOf<R (*)(const GitTools&, const Req&, std::stop_token)> {
  using type = Req;
};

// `work(tools, request)` as the lane's or an outside thread's work, its result written as `text`.
template <auto work, Text text, class Request>
LaneWork written_work(GitTools tools, Request request) {
  return [tools = std::move(tools), request = std::move(request)](std::stop_token stop) -> Result<std::string> {
    auto result = [&] {
      if constexpr (std::is_invocable_v<decltype(work), const GitTools&, decltype(request)&,
                                        std::stop_token>) {
        return work(tools, request, std::move(stop));
      } else {
        return work(tools, request);
      }
    }();
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (text == Text::Fields) {
      return codec::to_json_text(*result);
    } else {
      return write_json_text(codec::to_json_value(*result));
    }
  };
}

// The body of a git command: `work(tools, request)`, its result written as `text`. Work on the
// repository alone runs on the lane. An exchange with a remote waits on its peer for as long as
// that takes, so it runs on an outside thread of its own: on the lane, a few silent remotes
// would hold every thread from the other repositories' work. Its git runs under a runner of its
// own, stopped by the service's stop (the shutdown) and by its caller's cancel, as `quib call`
// sends on Ctrl-C.
template <auto work, Reach reach = Reach::Local, Text text = Text::Fields>
Future lane_body(shell::Window window, typename GitRequestOf<decltype(work)>::type request) {
  GitService& git = service(window);
  GitTools tools = git.tools();
  if constexpr (reach == Reach::Remote) {
    const std::stop_token shutdown = tools.runner.stop_token();
    tools.runner = git::GitRunner(tools.runner.program());
    auto stop_exchange = [runner = tools.runner]() mutable { runner.stop(); };
    const std::stop_callback on_shutdown(shutdown, stop_exchange);
    const auto call = this_call();
    const std::shared_ptr<void> on_cancel = call ? call->on_cancel(stop_exchange) : nullptr;
    auto run = written_work<work, text>(std::move(tools), std::move(request));
    auto answer = co_await on_outside(window, [&run] { return run(std::stop_token{}); });
    if (!answer) co_return std::unexpected(answer.error().message());
    co_return std::move(*answer);
  } else {
    auto run = written_work<work, text>(std::move(tools), std::move(request));
    auto answer = co_await on_lane(git, git.limits().local, std::move(run));
    if (!answer) co_return std::unexpected(answer.error().message());
    co_return std::move(*answer);
  }
}

// Calls `step` for each path in order and stops at the first failure; earlier paths keep their
// new state.
template <class Step>
Result<codec::Json> each_path(const fs::path& dir, const std::vector<fs::path>& paths, Step step) {
  for (const auto& path : paths) {
    if (auto done = step(dir, path); !done) return std::unexpected(git_error(done.error()));
  }
  return codec::Json(nullptr);
}

Result<git::GitStatusSummary> status(const GitTools& t, const CmdGitStatusReq& r) {
  return lift_git(git::git_status(r.dir, t.reader));
}
Result<git::GitBranchInfo> branch_info(const GitTools&, const CmdGitBranchInfoReq& r) {
  return lift_git(git::git_branch_info(r.dir));
}
Result<git::GitWorktreeStatus> worktree_status(const GitTools&, const CmdGitWorktreeStatusReq& r) {
  auto entries = git::git_worktree_status(r.dir);
  if (!entries) return std::unexpected(git_error(entries.error()));
  return git::GitWorktreeStatus{std::move(*entries)};
}
Result<std::vector<git::GitLogEntry>> history(const GitTools&, const CmdGitLogReq& r) {
  return lift_git(git::git_log(r.dir));
}
Result<std::vector<git::GitLogEntry>> log_for_file(const GitTools&, const CmdGitLogForFileReq& r) {
  return lift_git(git::git_log_for_file(r.dir, r.rela_path));
}
Result<git::GitFileDiff> file_diff(const GitTools&, const CmdGitFileDiffForCommitReq& r) {
  return lift_git(git::git_file_diff_for_commit(r.dir, r.commit_oid, r.rela_path));
}
Result<codec::Json> initialize(const GitTools&, const CmdGitInitializeReq& r) {
  return lift_git(git::git_init(r.dir));
}
Result<std::vector<git::GitRemote>> remotes(const GitTools&, const CmdGitRemotesReq& r) {
  return lift_git(git::git_remotes(r.dir));
}
Result<git::GitRemote> add_remote(const GitTools&, const CmdGitAddRemoteReq& r) {
  return lift_git(git::git_add_remote(r.dir, r.name, r.url));
}
Result<codec::Json> rm_remote(const GitTools&, const CmdGitRmRemoteReq& r) {
  return lift_git(git::git_rm_remote(r.dir, r.name));
}
Result<codec::Json> add(const GitTools&, const CmdGitAddReq& r, std::stop_token stop) {
  return lift_git(git::git_add(r.dir, r.rela_paths, std::move(stop)));
}
Result<codec::Json> unstage(const GitTools&, const CmdGitUnstageReq& r, std::stop_token stop) {
  return lift_git(git::git_unstage(r.dir, r.rela_paths, std::move(stop)));
}
Result<codec::Json> restore_files(const GitTools&, const CmdGitRestoreFilesReq& r) {
  return each_path(r.dir, r.rela_paths, git::git_restore_files);
}
Result<codec::Json> restore_from_commit(const GitTools&, const CmdGitRestoreFileFromCommitReq& r) {
  return lift_git(git::git_restore_file_from_commit(r.dir, r.commit_oid, r.rela_path));
}
Result<codec::Json> reset_changes(const GitTools& t, const CmdGitResetChangesReq& r) {
  return lift_git(git::git_reset_changes(t.runner, r.dir));
}
Result<codec::Json> fetch_all(const GitTools& t, const CmdGitFetchAllReq& r) {
  return lift_git(git::git_fetch_all(t.runner, r.dir));
}
Result<git::GitPushResult> push(const GitTools& t, const CmdGitPushReq& r) {
  return lift_git(git::git_push(t.runner, r.dir));
}
Result<git::GitPullResult> pull(const GitTools& t, const CmdGitPullReq& r) {
  return lift_git(git::git_pull(t.runner, r.dir));
}
Result<git::GitPullResult> pull_force_reset(const GitTools& t, const CmdGitPullForceResetReq& r) {
  return lift_git(git::git_pull_force_reset(t.runner, r.dir, r.remote, r.branch));
}
Result<git::GitPullResult> pull_merge(const GitTools& t, const CmdGitPullMergeReq& r) {
  return lift_git(git::git_pull_merge(t.runner, r.dir, r.remote, r.branch));
}
Result<git::GitCloneResult> clone(const GitTools& t, const CmdGitCloneReq& r) {
  return lift_git(git::git_clone(t.runner, r.url, r.dir));
}
Result<codec::Json> add_credential(const GitTools& t, const CmdGitAddCredentialReq& r) {
  return lift_git(git::git_add_credential(t.runner, r.remote_url, r.username, r.password));
}
Result<std::string> checkout(const GitTools& t, const CmdGitCheckoutReq& r) {
  return lift_git(git::git_checkout_branch(t.runner, r.dir, r.branch, r.force));
}
Result<codec::Json> create_branch(const GitTools& t, const CmdGitBranchReq& r) {
  return lift_git(git::git_create_branch(t.runner, r.dir, r.branch, r.base));
}
Result<git::GitBranchDeleteResult> delete_branch(const GitTools& t,
                                                 const CmdGitDeleteBranchReq& r) {
  return lift_git(git::git_delete_branch(t.runner, r.dir, r.branch, r.force.value_or(false)));
}
Result<codec::Json> delete_remote_branch(const GitTools& t, const CmdGitDeleteRemoteBranchReq& r) {
  return lift_git(git::git_delete_remote_branch(t.runner, r.dir, r.branch));
}
Result<codec::Json> merge_branch(const GitTools& t, const CmdGitMergeBranchReq& r) {
  return lift_git(git::git_merge_branch(t.runner, r.dir, r.branch));
}
Result<codec::Json> rename_branch(const GitTools& t, const CmdGitRenameBranchReq& r) {
  return lift_git(git::git_rename_branch(t.runner, r.dir, r.old_name, r.new_name));
}
Result<codec::Json> commit(const GitTools& t, const CmdGitCommitReq& r) {
  return lift_git(git::git_commit_staged(t.runner, r.dir, r.message));
}

// The watch starts on the lane (its first status reads the repository); a start given up on
// leaves no watch behind.
Future watch_worktree_status(shell::Window window, CmdGitWatchWorktreeStatusReq request) {
  GitService& git = service(window);
  auto run = [window, owner = git.weak_from_this(),
              request = std::move(request)](std::stop_token abandoned) -> Result<std::string> {
    auto service = owner.lock();
    if (!service) return std::unexpected(git_refused_error("the program is shutting down"));
    auto stop_event = service->watch_worktree(window, request.dir, "stream_" + request.stream_id,
                                              std::move(abandoned));
    if (!stop_event) return std::unexpected(std::move(stop_event.error()));
    return codec::to_json_text(WatchStartResult{std::move(*stop_event)});
  };
  auto answer = co_await on_lane(git, git.limits().local, std::move(run));
  if (!answer) co_return std::unexpected(answer.error().message());
  co_return std::move(*answer);
}

constexpr auto kRemote = Reach::Remote;
constexpr auto kLocal = Reach::Local;
constexpr auto kValue = Text::Value;
constexpr auto kFields = Text::Fields;

}  // namespace

void register_git_commands(Router& router) {
  router.add<CmdGitCheckoutReq>("cmd_git_checkout", lane_body<checkout>);
  router.add<CmdGitBranchReq>("cmd_git_branch", lane_body<create_branch>);
  router.add<CmdGitDeleteBranchReq>("cmd_git_delete_branch",
                                    lane_body<delete_branch, kLocal, kValue>);
  router.add<CmdGitDeleteRemoteBranchReq>("cmd_git_delete_remote_branch",
                                          lane_body<delete_remote_branch, kRemote>);
  router.add<CmdGitMergeBranchReq>("cmd_git_merge_branch", lane_body<merge_branch>);
  router.add<CmdGitRenameBranchReq>("cmd_git_rename_branch", lane_body<rename_branch>);
  router.add<CmdGitStatusReq>("cmd_git_status", lane_body<status>);
  router.add<CmdGitBranchInfoReq>("cmd_git_branch_info", lane_body<branch_info>);
  router.add<CmdGitWorktreeStatusReq>("cmd_git_worktree_status", lane_body<worktree_status>);
  router.add<CmdGitLogReq>("cmd_git_log", lane_body<history, kLocal, kValue>);
  router.add<CmdGitLogForFileReq>("cmd_git_log_for_file", lane_body<log_for_file, kLocal, kValue>);
  router.add<CmdGitFileDiffForCommitReq>("cmd_git_file_diff_for_commit",
                                         lane_body<file_diff, kLocal, kValue>);
  router.add<CmdGitInitializeReq>("cmd_git_initialize", lane_body<initialize>);
  router.add<CmdGitCloneReq>("cmd_git_clone", lane_body<clone, kRemote, kValue>);
  router.add<CmdGitCommitReq>("cmd_git_commit", lane_body<commit>);
  router.add<CmdGitFetchAllReq>("cmd_git_fetch_all", lane_body<fetch_all, kRemote, kFields>);
  router.add<CmdGitPushReq>("cmd_git_push", lane_body<push, kRemote, kValue>);
  router.add<CmdGitPullReq>("cmd_git_pull", lane_body<pull, kRemote, kValue>);
  router.add<CmdGitPullForceResetReq>("cmd_git_pull_force_reset",
                                      lane_body<pull_force_reset, kRemote, kValue>);
  router.add<CmdGitPullMergeReq>("cmd_git_pull_merge", lane_body<pull_merge, kRemote, kValue>);
  router.add<CmdGitAddReq>("cmd_git_add", lane_body<add>);
  router.add<CmdGitUnstageReq>("cmd_git_unstage", lane_body<unstage>);
  router.add<CmdGitResetChangesReq>("cmd_git_reset_changes", lane_body<reset_changes>);
  router.add<CmdGitRestoreFilesReq>("cmd_git_restore_files", lane_body<restore_files>);
  router.add<CmdGitRestoreFileFromCommitReq>("cmd_git_restore_file_from_commit",
                                             lane_body<restore_from_commit>);
  router.add<CmdGitAddCredentialReq>("cmd_git_add_credential", lane_body<add_credential>);
  router.add<CmdGitRemotesReq>("cmd_git_remotes", lane_body<remotes, kLocal, kValue>);
  router.add<CmdGitAddRemoteReq>("cmd_git_add_remote", lane_body<add_remote, kLocal, kValue>);
  router.add<CmdGitRmRemoteReq>("cmd_git_rm_remote", lane_body<rm_remote>);
  router.add<CmdGitWatchWorktreeStatusReq>("cmd_git_watch_worktree_status", watch_worktree_status);
}

}  // namespace quib::app_client::app_commands
