// Commits of the paths staged under a directory, and the hard reset of every change, through
// the git program.
#include <spdlog/spdlog.h>

#include "binary.hpp"
#include "repo.hpp"

namespace quib::git {

using namespace detail;
namespace fs = std::filesystem;

// Works in two runs: the first lists the staged paths under dir, the second commits exactly those
// names, so what is staged elsewhere in the repository stays out of the commit.
Result<void> git_commit_staged(const GitRunner& runner, const fs::path& dir,
                               const std::string& message) {
  // git would refuse it too, but only after the listing ran.
  if (message.find('\0') != std::string::npos) {
    return std::unexpected(Error::generic("The commit message holds a NUL byte, which git does not allow"));
  }
  fs::path workdir;
  std::optional<std::string> relative;
  {
    // The repository handle lives only in this block; the root and the relative path are kept for
    // the git runs after it.
    auto repo = open_repository(dir);
    if (!repo) return std::unexpected(repo.error());
    auto root = workdir_of(repo->get());
    if (!root) return std::unexpected(Error::generic("Repository has no worktree"));
    workdir = *root;
    relative = rela_dir(repo->get(), dir);
  }
  // Both runs start at the root of the working tree because the listing prints names relative to
  // it and commit reads them relative to its own directory.
  auto list = new_git_command(runner, workdir);
  if (!list) return std::unexpected(list.error());
  // A rename must appear as a deletion and an addition, or the old path would be missing from the
  // commit. With -z names come unquoted and end in NUL, and literal pathspecs make a file named
  // "a*" stand for itself alone.
  list->args.insert(list->args.end(), {"--literal-pathspecs", "diff", "--cached", "--name-only",
                                       "--no-renames", "-z"});
  if (relative) list->args.insert(list->args.end(), {"--", *relative});
  auto listed = run_git(runner, *list, "");
  if (!listed) return std::unexpected(listed.error());
  if (!listed->ok()) {
    return std::unexpected(Error::generic("Failed to list staged files: " + listed->err));
  }
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < listed->out.size()) {
    std::size_t end = listed->out.find('\0', start);
    // The last name may lack its NUL. For "a", NUL, "b/c", NUL the passes cut 0 to 1 and 2 to 5,
    // then start is 6, the size, and the loop ends.
    if (end == std::string::npos) end = listed->out.size();
    if (end > start) paths.push_back(listed->out.substr(start, end - start));
    start = end + 1;
  }
  // Must stop here: a commit without paths would take everything staged in the repository, also
  // outside dir.
  if (paths.empty()) return std::unexpected(Error::generic("No staged changes to commit"));

  auto commit = new_git_command(runner, workdir);
  if (!commit) return std::unexpected(commit.error());
  // The message goes through standard input: an argument past 128 KiB is "Argument list too
  // long" to the kernel. "--file -" keeps the clean-up "--message" has (whitespace).
  commit->args.insert(commit->args.end(),
                      {"--literal-pathspecs", "commit", "--file", "-", "--"});
  commit->args.insert(commit->args.end(), paths.begin(), paths.end());
  auto committed = run_git(runner, *commit, "", message);
  if (!committed) return std::unexpected(committed.error());
  if (!committed->ok()) {
    return std::unexpected(Error::generic("Failed to commit: " + committed->combined));
  }
  module_log("commit").info("Committed to {}", quoted_path(dir.string()));
  return {};
}

// The directory only selects the repository: the reset covers its whole index and all tracked
// files, while untracked files stay.
Result<void> git_reset_changes(const GitRunner& runner, const fs::path& dir) {
  auto command = new_git_command(runner, dir);
  if (!command) return std::unexpected(command.error());
  command->args.insert(command->args.end(), {"reset", "--hard", "HEAD"});
  auto output = run_git(runner, *command, "failed to run git reset: ");
  if (!output) return std::unexpected(output.error());
  if (!output->ok()) return std::unexpected(Error::generic("Failed to reset: " + trimmed(output->err)));
  return {};
}

}  // namespace quib::git
