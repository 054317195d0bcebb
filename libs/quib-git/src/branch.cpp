// Branch work through the git program: checkout, create, delete (locally and on origin), merge
// and rename. Each runs one git command and maps its exit code and output.
#include "binary.hpp"
#include "quib/codec/ascii.hpp"

namespace quib::git {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Strips the prefix as often as it leads: "origin/origin/fix" becomes "fix", while
// "team/origin/fix" stays whole. The 7 is the length of "origin/", so the two must change
// together.
std::string without_origin_prefix(std::string branch) {
  while (branch.starts_with("origin/")) branch.erase(0, 7);
  return branch;
}

// One git run in `dir` with `args`; the failure text is `failure_prefix` and git's trimmed output.
Result<GitOutput> run_branch_command(const GitRunner& runner, const fs::path& dir,
                                     std::initializer_list<std::string> args,
                                     std::string_view start_prefix) {
  // The command already starts with "-C" and the directory, so the arguments are appended: git
  // takes its own options before the subcommand.
  auto command = new_git_command(runner, dir);
  if (!command) return std::unexpected(command.error());
  command->args.insert(command->args.end(), args);
  return run_git(runner, *command, start_prefix);
}

// Uses both output streams, since git puts some reasons for a failure on standard output. With the
// start that message() adds, a reader sees "Git error: Failed to merge: " and then git's words.
Error failed(std::string_view prefix, const GitOutput& output) {
  return Error::generic(std::string(prefix) + trimmed(output.combined));
}

}  // namespace

// Returns the short name that git was given. For "origin/fix" that is "fix": git switches to the
// local branch or, by default, makes one that tracks the remote's, where the full name would
// detach HEAD.
Result<std::string> git_checkout_branch(const GitRunner& runner, const fs::path& dir,
                                        const std::string& branch, bool force) {
  // The prefix goes before the option check: "origin/-f" does not read as an option, but what is
  // left of it, "-f", does.
  std::string name = without_origin_prefix(branch);
  // checkout takes paths after "--", so a name that reads as an option is refused instead.
  if (auto refused = refuse_option("Branch name", name); !refused) {
    return std::unexpected(refused.error());
  }
  auto command = new_git_command(runner, dir);
  if (!command) return std::unexpected(command.error());
  command->args.emplace_back("checkout");
  if (force) command->args.emplace_back("--force");
  command->args.push_back(name);
  auto output = run_git(runner, *command, "failed to run git checkout: ");
  if (!output) return std::unexpected(output.error());
  if (!output->ok()) return std::unexpected(failed("Failed to checkout: ", *output));
  return name;
}

Result<void> git_create_branch(const GitRunner& runner, const fs::path& dir,
                               const std::string& branch, const std::optional<std::string>& base) {
  if (auto refused = refuse_option("Branch name", branch); !refused) return refused;
  if (base) {
    if (auto refused = refuse_option("Base", *base); !refused) return refused;
  }
  auto command = new_git_command(runner, dir);
  if (!command) return std::unexpected(command.error());
  command->args.insert(command->args.end(), {"branch", "--", branch});
  // git reads the second operand as the start point, so the base must follow the branch name.
  // Without a base the branch starts at HEAD.
  if (base) command->args.push_back(*base);
  auto output = run_git(runner, *command, "failed to run git branch: ");
  if (!output) return std::unexpected(output.error());
  if (!output->ok()) return std::unexpected(failed("Failed to create branch: ", *output));
  return {};
}

// A refusal over unmerged commits comes back as the value GitNotFullyMerged, not as an error, so a
// caller must look at which result it holds before reporting a deletion.
Result<GitBranchDeleteResult> git_delete_branch(const GitRunner& runner, const fs::path& dir,
                                                const std::string& branch, bool force) {
  if (auto refused = refuse_option("Branch name", branch); !refused) {
    return std::unexpected(refused.error());
  }
  auto output = run_branch_command(runner, dir, {"branch", force ? "-D" : "-d", "--", branch},
                                   "failed to run git branch -d: ");
  if (!output) return std::unexpected(output.error());
  if (output->ok()) return GitSuccess{output->combined};
  if (codec::ascii::lower(output->err).find("not fully merged") != std::string::npos) {
    return GitNotFullyMerged{};
  }
  return std::unexpected(failed("Failed to delete branch: ", *output));
}

Result<void> git_delete_remote_branch(const GitRunner& runner, const fs::path& dir,
                                      const std::string& branch) {
  // On the remote itself the branch has no "origin/" in its name, so "origin/fix" is deleted there
  // as "fix".
  std::string name = without_origin_prefix(branch);
  if (auto refused = refuse_option("Branch name", name); !refused) return refused;
  auto output = run_branch_command(runner, dir, {"push", "origin", "--delete", "--", name},
                                   "failed to run git push --delete: ");
  if (!output) return std::unexpected(output.error());
  if (!output->ok()) return std::unexpected(failed("Failed to delete remote branch: ", *output));
  return {};
}

// The prefix is kept here, unlike in checkout: "origin/main" merges the remote-tracking branch
// into the one checked out in dir.
Result<void> git_merge_branch(const GitRunner& runner, const fs::path& dir,
                              const std::string& branch) {
  if (auto refused = refuse_option("Branch name", branch); !refused) return refused;
  auto output =
      run_branch_command(runner, dir, {"merge", "--", branch}, "failed to run git merge: ");
  if (!output) return std::unexpected(output.error());
  if (output->ok()) return {};
  // Conflicts also give a nonzero exit code, so this test has to come before the general failure.
  // The merge stays in progress in the working tree.
  if (reports_merge_conflict(output->combined)) {
    return std::unexpected(
        Error::generic("Merge conflicts detected. Please resolve them manually."));
  }
  return std::unexpected(failed("Failed to merge: ", *output));
}

Result<void> git_rename_branch(const GitRunner& runner, const fs::path& dir,
                               const std::string& old_name, const std::string& new_name) {
  if (auto refused = refuse_option("Branch name", old_name); !refused) return refused;
  if (auto refused = refuse_option("Branch name", new_name); !refused) return refused;
  // The order matters: git takes the first name as the old one. -m refuses a new name that another
  // branch has.
  auto output = run_branch_command(runner, dir, {"branch", "-m", "--", old_name, new_name},
                                   "failed to run git branch -m: ");
  if (!output) return std::unexpected(output.error());
  if (!output->ok()) return std::unexpected(failed("Failed to rename branch: ", *output));
  return {};
}

}  // namespace quib::git
