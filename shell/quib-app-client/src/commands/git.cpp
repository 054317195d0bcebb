// The git commands: each reads its request, runs one operation of the git library on the
// blocking pool (the git program's runs included) and answers with the result. Status, branch
// information and the worktree status are written in their fields' order; the other results as
// JSON values, keys in byte order. The worktree watch streams through the git service.
#include <filesystem>

#include "../git_service.hpp"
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

GitService& service(const shell::Window& window) { return window.app().state<GitService>(); }
const git::GitRunner& runner(const shell::Window& window) { return service(window).runner(); }

// A body whose result is written as a JSON value: object keys in byte order.
template <auto work>
Future value_body(shell::Window window, RequestOf<work> request) {
  auto text = co_await on_pool(window, [&]() -> Result<std::string> {
    auto result = work(window, request);
    if (!result) return std::unexpected(std::move(result.error()));
    return write_json_text(codec::to_json_value(*result));
  });
  if (!text) co_return std::unexpected(text.error().message());
  co_return std::move(*text);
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

Result<git::GitStatusSummary> status(const shell::Window& w, const CmdGitStatusReq& r) {
  return lift_git(git::git_status(r.dir, service(w).reader()));
}
Result<git::GitBranchInfo> branch_info(const shell::Window&, const CmdGitBranchInfoReq& r) {
  return lift_git(git::git_branch_info(r.dir));
}
Result<git::GitWorktreeStatus> worktree_status(const shell::Window&,
                                               const CmdGitWorktreeStatusReq& r) {
  auto entries = git::git_worktree_status(r.dir);
  if (!entries) return std::unexpected(git_error(entries.error()));
  return git::GitWorktreeStatus{std::move(*entries)};
}
Result<std::vector<git::GitLogEntry>> history(const shell::Window&, const CmdGitLogReq& r) {
  return lift_git(git::git_log(r.dir));
}
Result<std::vector<git::GitLogEntry>> log_for_file(const shell::Window&,
                                                   const CmdGitLogForFileReq& r) {
  return lift_git(git::git_log_for_file(r.dir, r.rela_path));
}
Result<git::GitFileDiff> file_diff(const shell::Window&, const CmdGitFileDiffForCommitReq& r) {
  return lift_git(git::git_file_diff_for_commit(r.dir, r.commit_oid, r.rela_path));
}
Result<codec::Json> initialize(const shell::Window&, const CmdGitInitializeReq& r) {
  return lift_git(git::git_init(r.dir));
}
Result<std::vector<git::GitRemote>> remotes(const shell::Window&, const CmdGitRemotesReq& r) {
  return lift_git(git::git_remotes(r.dir));
}
Result<git::GitRemote> add_remote(const shell::Window&, const CmdGitAddRemoteReq& r) {
  return lift_git(git::git_add_remote(r.dir, r.name, r.url));
}
Result<codec::Json> rm_remote(const shell::Window&, const CmdGitRmRemoteReq& r) {
  return lift_git(git::git_rm_remote(r.dir, r.name));
}
Result<codec::Json> add(const shell::Window&, const CmdGitAddReq& r) {
  return each_path(r.dir, r.rela_paths, git::git_add);
}
Result<codec::Json> unstage(const shell::Window&, const CmdGitUnstageReq& r) {
  return each_path(r.dir, r.rela_paths, git::git_unstage);
}
Result<codec::Json> restore_files(const shell::Window&, const CmdGitRestoreFilesReq& r) {
  return each_path(r.dir, r.rela_paths, git::git_restore_files);
}
Result<codec::Json> restore_from_commit(const shell::Window&,
                                        const CmdGitRestoreFileFromCommitReq& r) {
  return lift_git(git::git_restore_file_from_commit(r.dir, r.commit_oid, r.rela_path));
}
Result<codec::Json> reset_changes(const shell::Window& w, const CmdGitResetChangesReq& r) {
  return lift_git(git::git_reset_changes(runner(w), r.dir));
}
Result<codec::Json> fetch_all(const shell::Window& w, const CmdGitFetchAllReq& r) {
  return lift_git(git::git_fetch_all(runner(w), r.dir));
}
Result<git::GitPushResult> push(const shell::Window& w, const CmdGitPushReq& r) {
  return lift_git(git::git_push(runner(w), r.dir));
}
Result<git::GitPullResult> pull(const shell::Window& w, const CmdGitPullReq& r) {
  return lift_git(git::git_pull(runner(w), r.dir));
}
Result<git::GitPullResult> pull_force_reset(const shell::Window& w,
                                            const CmdGitPullForceResetReq& r) {
  return lift_git(git::git_pull_force_reset(runner(w), r.dir, r.remote, r.branch));
}
Result<git::GitPullResult> pull_merge(const shell::Window& w, const CmdGitPullMergeReq& r) {
  return lift_git(git::git_pull_merge(runner(w), r.dir, r.remote, r.branch));
}
Result<git::GitCloneResult> clone(const shell::Window& w, const CmdGitCloneReq& r) {
  return lift_git(git::git_clone(runner(w), r.url, r.dir));
}
Result<codec::Json> add_credential(const shell::Window& w, const CmdGitAddCredentialReq& r) {
  return lift_git(git::git_add_credential(runner(w), r.remote_url, r.username, r.password));
}
Result<std::string> checkout(const shell::Window& w, const CmdGitCheckoutReq& r) {
  return lift_git(git::git_checkout_branch(runner(w), r.dir, r.branch, r.force));
}
Result<codec::Json> create_branch(const shell::Window& w, const CmdGitBranchReq& r) {
  return lift_git(git::git_create_branch(runner(w), r.dir, r.branch, r.base));
}
Result<git::GitBranchDeleteResult> delete_branch(const shell::Window& w,
                                                 const CmdGitDeleteBranchReq& r) {
  return lift_git(git::git_delete_branch(runner(w), r.dir, r.branch, r.force.value_or(false)));
}
Result<codec::Json> delete_remote_branch(const shell::Window& w,
                                         const CmdGitDeleteRemoteBranchReq& r) {
  return lift_git(git::git_delete_remote_branch(runner(w), r.dir, r.branch));
}
Result<codec::Json> merge_branch(const shell::Window& w, const CmdGitMergeBranchReq& r) {
  return lift_git(git::git_merge_branch(runner(w), r.dir, r.branch));
}
Result<codec::Json> rename_branch(const shell::Window& w, const CmdGitRenameBranchReq& r) {
  return lift_git(git::git_rename_branch(runner(w), r.dir, r.old_name, r.new_name));
}
Result<codec::Json> commit(const shell::Window& w, const CmdGitCommitReq& r) {
  return lift_git(git::git_commit_staged(runner(w), r.dir, r.message));
}
Result<WatchStartResult> watch_worktree_status(const shell::Window& w,
                                               const CmdGitWatchWorktreeStatusReq& r) {
  auto stop_event = service(w).watch_worktree(w, r.dir, "stream_" + r.stream_id);
  if (!stop_event) return std::unexpected(std::move(stop_event.error()));
  return WatchStartResult{std::move(*stop_event)};
}

}  // namespace

void register_git_commands(Router& router) {
  router.add<CmdGitCheckoutReq>("cmd_git_checkout", blocking<checkout>);
  router.add<CmdGitBranchReq>("cmd_git_branch", blocking<create_branch>);
  router.add<CmdGitDeleteBranchReq>("cmd_git_delete_branch", value_body<delete_branch>);
  router.add<CmdGitDeleteRemoteBranchReq>("cmd_git_delete_remote_branch",
                                          blocking<delete_remote_branch>);
  router.add<CmdGitMergeBranchReq>("cmd_git_merge_branch", blocking<merge_branch>);
  router.add<CmdGitRenameBranchReq>("cmd_git_rename_branch", blocking<rename_branch>);
  router.add<CmdGitStatusReq>("cmd_git_status", blocking<status>);
  router.add<CmdGitBranchInfoReq>("cmd_git_branch_info", blocking<branch_info>);
  router.add<CmdGitWorktreeStatusReq>("cmd_git_worktree_status", blocking<worktree_status>);
  router.add<CmdGitLogReq>("cmd_git_log", value_body<history>);
  router.add<CmdGitLogForFileReq>("cmd_git_log_for_file", value_body<log_for_file>);
  router.add<CmdGitFileDiffForCommitReq>("cmd_git_file_diff_for_commit", value_body<file_diff>);
  router.add<CmdGitInitializeReq>("cmd_git_initialize", blocking<initialize>);
  router.add<CmdGitCloneReq>("cmd_git_clone", value_body<clone>);
  router.add<CmdGitCommitReq>("cmd_git_commit", blocking<commit>);
  router.add<CmdGitFetchAllReq>("cmd_git_fetch_all", blocking<fetch_all>);
  router.add<CmdGitPushReq>("cmd_git_push", value_body<push>);
  router.add<CmdGitPullReq>("cmd_git_pull", value_body<pull>);
  router.add<CmdGitPullForceResetReq>("cmd_git_pull_force_reset", value_body<pull_force_reset>);
  router.add<CmdGitPullMergeReq>("cmd_git_pull_merge", value_body<pull_merge>);
  router.add<CmdGitAddReq>("cmd_git_add", blocking<add>);
  router.add<CmdGitUnstageReq>("cmd_git_unstage", blocking<unstage>);
  router.add<CmdGitResetChangesReq>("cmd_git_reset_changes", blocking<reset_changes>);
  router.add<CmdGitRestoreFilesReq>("cmd_git_restore_files", blocking<restore_files>);
  router.add<CmdGitRestoreFileFromCommitReq>("cmd_git_restore_file_from_commit",
                                             blocking<restore_from_commit>);
  router.add<CmdGitAddCredentialReq>("cmd_git_add_credential", blocking<add_credential>);
  router.add<CmdGitRemotesReq>("cmd_git_remotes", value_body<remotes>);
  router.add<CmdGitAddRemoteReq>("cmd_git_add_remote", value_body<add_remote>);
  router.add<CmdGitRmRemoteReq>("cmd_git_rm_remote", blocking<rm_remote>);
  router.add<CmdGitWatchWorktreeStatusReq>("cmd_git_watch_worktree_status",
                                           blocking<watch_worktree_status>);
}

}  // namespace quib::app_client::app_commands
