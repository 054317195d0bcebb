// What the library's sources share over libgit2: owning handles, the conversion of a failed call
// into the library's error, opening the repository for a directory, the directory's place in the
// working tree, the status options and mapping, and the checks on paths handed to libgit2.
// libgit2's header stays inside the library's sources.
#pragma once

#include <git2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/git/git.hpp"

namespace spdlog {
class logger;
}

namespace quib::git::detail {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Freer<T, Free>>;

using Repo = Handle<git_repository, git_repository_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Object = Handle<git_object, git_object_free>;
using Tree = Handle<git_tree, git_tree_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Index = Handle<git_index, git_index_free>;
using Odb = Handle<git_odb, git_odb_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;
using Remote = Handle<git_remote, git_remote_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Diff = Handle<git_diff, git_diff_free>;
using Config = Handle<git_config, git_config_free>;
using BranchIterator = Handle<git_branch_iterator, git_branch_iterator_free>;

// Starts libgit2 once for the process.
void ensure_libgit2();

// The failure of the call that returned `code`, with the library's last error.
Libgit2Error last_failure(int code);
Error failure(int code);

// The libgit2-style failure of a text holding NUL, refused before the library sees it.
Error nul_failure();
// The path as the UTF-8 text handed to libgit2, backslashes turned into "/"; NUL is refused.
Result<std::string> repo_path_text(const std::filesystem::path& path);
// A single path for a call that takes one repository path: its first component must be a name.
std::optional<Error> check_repo_path(std::string_view path);

// Discovers and opens the repository holding `dir` (any directory of its working tree), its
// loose objects read by our reader first.
Result<Repo> open_repository(const std::filesystem::path& dir);
// Puts our reader of loose objects in front of libgit2's, which loops for ever on a file cut
// short (loose_objects.cpp).
Result<void> guard_loose_objects(git_repository* repo);

// The working-tree root of an open repository, none for a bare one.
std::optional<std::filesystem::path> workdir_of(git_repository* repo);
// `dir` relative to the working tree ("a/b"), none at the root or outside it.
std::optional<std::string> rela_dir(git_repository* repo, const std::filesystem::path& dir);

// The status list for `dir`: untracked files and their directories' contents, no ignored files,
// limited to the literal directory when it lies below the root.
Result<StatusList> status_list(git_repository* repo, const std::filesystem::path& dir,
                               bool include_unmodified);
struct MappedStatus {
  GitStatus status = GitStatus::Current;
  bool staged = false;
};
MappedStatus map_status(unsigned int flags);
// The entry's path: its HEAD-to-index side when there is one, else its index-to-worktree side.
const char* entry_path(const git_status_entry* entry);

// The commit named by a hexadecimal id (a short id reads as one padded with zeros).
Result<Commit> lookup_commit(git_repository* repo, std::string_view commit_oid);

// The path text in log lines: double quotes, backslashes and quotes escaped.
std::string quoted_path(std::string_view text);

// The library's loggers, target "quib_git::<module>".
spdlog::logger& module_log(std::string_view module);

}  // namespace quib::git::detail
