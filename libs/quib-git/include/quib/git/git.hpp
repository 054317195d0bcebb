// The git operations behind the front end's git commands. Local reads, staging, restoring,
// initialisation and remotes go through libgit2, each call opening the repository for `dir`
// afresh and closing it before it returns; everything that talks to a remote, changes branches,
// commits or hard-resets runs the `git` program through a GitRunner.
//
// Values from the front end that git would read as an option (a remote, a branch or a URL that
// begins with "-") are refused, and positional arguments follow "--" wherever git allows it.
// Output of git that reaches an error or a result has the passwords of URLs masked.
//
// Thread-safety: the operations share nothing; any thread may run them, several at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quib/git/error.hpp"
#include "quib/git/records.hpp"

namespace quib::git {

template <class T>
using Result = std::expected<T, Error>;

// Reads sync files for the status's `prev` and `next`: the record a file holds, as its JSON
// value, or none when the bytes are not a sync file or do not read. Only `path`'s extension
// matters to `from_bytes`. `from_file` reads only a regular file, never through a link, and at
// most `max_bytes`: a repository's links can point at a FIFO or a device.
struct SyncFileReader {
  // Whether a file of this name can hold a record at all (none: every name can). Files of other
  // names are read neither from HEAD nor from the working tree.
  std::function<bool(const std::filesystem::path& name)> may_hold_record;
  std::function<std::optional<codec::Json>(std::string_view bytes,
                                           const std::filesystem::path& path)>
      from_bytes;
  std::function<std::optional<codec::Json>(const std::filesystem::path& path)> from_file;
  // A larger blob in HEAD is not loaded: it holds no record.
  std::uint64_t max_bytes = UINT64_MAX;
};

// Runs the `git` program found on PATH. `stop()` kills every git it is running and makes later
// runs fail at once, so that shutdown never waits for a remote that does not answer.
// Thread-safe.
class GitRunner {
 public:
  explicit GitRunner(std::string program = "git") : program_(std::move(program)) {}
  void stop() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  const std::string& program() const { return program_; }

 private:
  std::string program_;
  std::stop_source stop_;
};

// ---- status (libgit2) ----

[[nodiscard]] Result<GitStatusSummary> git_status(const std::filesystem::path& dir,
                                                  const SyncFileReader& reader);
[[nodiscard]] Result<GitBranchInfo> git_branch_info(const std::filesystem::path& dir);
[[nodiscard]] Result<std::vector<GitWorktreeStatusEntry>> git_worktree_status(
    const std::filesystem::path& dir);
[[nodiscard]] Result<bool> git_is_path_ignored(const std::filesystem::path& dir,
                                               std::string_view path);
struct RepoPaths {
  std::filesystem::path workdir;
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};
[[nodiscard]] Result<RepoPaths> git_repo_paths(const std::filesystem::path& dir);
// The record id a sync file's name carries: "quib.<id>.yaml" (or .yml, .json) gives <id>.
std::optional<std::string> model_id_from_path(std::string_view rela_path);

// ---- history (libgit2) ----

[[nodiscard]] Result<std::vector<GitLogEntry>> git_log(const std::filesystem::path& dir);
[[nodiscard]] Result<std::vector<GitLogEntry>> git_log_for_file(
    const std::filesystem::path& dir, const std::filesystem::path& rela_path);
[[nodiscard]] Result<GitFileDiff> git_file_diff_for_commit(const std::filesystem::path& dir,
                                                           std::string_view commit_oid,
                                                           const std::filesystem::path& rela_path);

// ---- initialisation and remotes (libgit2) ----

// A new repository on `main`; a directory that already holds one is initialised again and
// keeps its HEAD.
[[nodiscard]] Result<void> git_init(const std::filesystem::path& dir);
[[nodiscard]] Result<std::vector<GitRemote>> git_remotes(const std::filesystem::path& dir);
[[nodiscard]] Result<GitRemote> git_add_remote(const std::filesystem::path& dir,
                                               const std::string& name, const std::string& url);
[[nodiscard]] Result<void> git_rm_remote(const std::filesystem::path& dir, const std::string& name);

// ---- staging and restoring (libgit2) ----

// Staging and unstaging take the paths in one pass (one comparison, one index write at the end):
// the paths before the first that cannot be handed to libgit2 are acted on, then that refusal is
// answered. With `stop` requested by the end, nothing is written and the index stays as it was.
[[nodiscard]] Result<void> git_add(const std::filesystem::path& dir,
                                   const std::vector<std::filesystem::path>& rela_paths,
                                   std::stop_token stop = {});
// Each path's index entries go back to HEAD's (out of the index before the first commit).
[[nodiscard]] Result<void> git_unstage(const std::filesystem::path& dir,
                                       const std::vector<std::filesystem::path>& rela_paths,
                                       std::stop_token stop = {});
[[nodiscard]] Result<void> git_restore_files(const std::filesystem::path& dir,
                                             const std::filesystem::path& rela_path);
[[nodiscard]] Result<void> git_restore_file_from_commit(const std::filesystem::path& dir,
                                                        std::string_view commit_oid,
                                                        const std::filesystem::path& rela_path);

// ---- the git program ----

[[nodiscard]] Result<void> git_reset_changes(const GitRunner& runner,
                                             const std::filesystem::path& dir);
[[nodiscard]] Result<void> git_fetch_all(const GitRunner& runner, const std::filesystem::path& dir);
[[nodiscard]] Result<GitPushResult> git_push(const GitRunner& runner,
                                             const std::filesystem::path& dir);
[[nodiscard]] Result<GitPullResult> git_pull(const GitRunner& runner,
                                             const std::filesystem::path& dir);
[[nodiscard]] Result<GitPullResult> git_pull_force_reset(const GitRunner& runner,
                                                         const std::filesystem::path& dir,
                                                         const std::string& remote,
                                                         const std::string& branch);
[[nodiscard]] Result<GitPullResult> git_pull_merge(const GitRunner& runner,
                                                   const std::filesystem::path& dir,
                                                   const std::string& remote,
                                                   const std::string& branch);
[[nodiscard]] Result<GitCloneResult> git_clone(const GitRunner& runner, const std::string& url,
                                               const std::filesystem::path& dir);
[[nodiscard]] Result<void> git_add_credential(const GitRunner& runner,
                                              const std::string& remote_url,
                                              const std::string& username,
                                              const std::string& password);
// The description written to `git credential approve`; refused when a value holds CR, LF or NUL
// or the URL has no host.
[[nodiscard]] Result<std::string> credential_description(const std::string& remote_url,
                                                         const std::string& username,
                                                         const std::string& password);

// Branches. Checkout and remote deletion drop leading "origin/" prefixes from the name.
[[nodiscard]] Result<std::string> git_checkout_branch(const GitRunner& runner,
                                                      const std::filesystem::path& dir,
                                                      const std::string& branch, bool force);
[[nodiscard]] Result<void> git_create_branch(const GitRunner& runner,
                                             const std::filesystem::path& dir,
                                             const std::string& branch,
                                             const std::optional<std::string>& base);
[[nodiscard]] Result<GitBranchDeleteResult> git_delete_branch(const GitRunner& runner,
                                                              const std::filesystem::path& dir,
                                                              const std::string& branch,
                                                              bool force);
[[nodiscard]] Result<void> git_delete_remote_branch(const GitRunner& runner,
                                                    const std::filesystem::path& dir,
                                                    const std::string& branch);
[[nodiscard]] Result<void> git_merge_branch(const GitRunner& runner,
                                            const std::filesystem::path& dir,
                                            const std::string& branch);
[[nodiscard]] Result<void> git_rename_branch(const GitRunner& runner,
                                             const std::filesystem::path& dir,
                                             const std::string& old_name,
                                             const std::string& new_name);

// Commits exactly the paths staged under `dir`.
[[nodiscard]] Result<void> git_commit_staged(const GitRunner& runner,
                                             const std::filesystem::path& dir,
                                             const std::string& message);

// ---- texts of git's output ----

// The text with the password of every URL in it replaced by "***" (scheme://user:***@host).
std::string mask_url_credentials(std::string_view text);
// Whether git's merge output reports a conflict: a line that begins "CONFLICT (" or git's
// "Automatic merge failed" line. A branch name that holds the word is not a report.
bool reports_merge_conflict(std::string_view output);

}  // namespace quib::git
