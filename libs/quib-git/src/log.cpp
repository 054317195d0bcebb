// Commit history and a file's text before and in a commit. Read-only; a commit the walk cannot
// read is left out of the history rather than failing it, and the commits before it stay in.
#include <algorithm>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quib/codec/utf8.hpp"
#include "quib/git/git.hpp"
#include "repo.hpp"

namespace quib::git {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Turns a repository's commits into log entries, or one commit into a file's text on both sides of
// it. The two log calls share walk, which first collects commit ids, from libgit2's walker or from
// readable_history once that walker has reported an error, and then looks up each id to filter it
// and fill in its entry. The diff call takes the trees from parent_tree and tree_of and reads the
// same path from both. A null tree stands for the state before a root commit throughout.
std::optional<std::string> utf8_text(const char* text) {
  if (text == nullptr || !codec::is_utf8(text)) return std::nullopt;
  return std::string(text);
}

// Seconds since the epoch as RFC 3339 in UTC; the signature's own offset is not applied.
std::string utc_text(git_time_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: 0 seconds gives year 70 and
  // month 0, printed as 1970-01-01T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Error utf8_failure(std::string_view bytes) {
  auto at = codec::find_invalid_utf8(bytes);
  return Error::utf8("invalid utf-8 sequence of 1 bytes from index " + std::to_string(at));
}

Result<Tree> tree_of(git_commit* commit) {
  git_tree* raw = nullptr;
  if (int code = git_commit_tree(&raw, commit); code < 0) return std::unexpected(failure(code));
  return Tree(raw);
}

// The first parent's tree; none for a root commit.
Result<Tree> parent_tree(git_commit* commit) {
  // The null tree is not an error: libgit2 diffs it as an empty tree, so each file of a root
  // commit counts as added, and file_text answers it with empty text.
  if (git_commit_parentcount(commit) == 0) return Tree();
  git_commit* raw = nullptr;
  // Index 0 is the first parent, so a merge is compared with the branch it was made on, and
  // changes brought in from the other side count as the merge's own.
  if (int code = git_commit_parent(&raw, commit, 0); code < 0) {
    return std::unexpected(failure(code));
  }
  Commit parent(raw);
  return tree_of(parent.get());
}

// Whether the commit changed `path` against its first parent (or against nothing for a root).
bool touches(git_repository* repo, git_commit* commit, const std::string& path) {
  // A tree that cannot be read gives false, which drops the commit from the file's history while
  // walk carries on with the rest.
  auto tree = tree_of(commit);
  if (!tree) return false;
  auto old_tree = parent_tree(commit);
  if (!old_tree) return false;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // libgit2's string array takes non-const pointers. The pointer refers to the caller's string,
  // which must stay alive and unchanged until the diff has been made.
  char* spec = const_cast<char*>(path.c_str());
  options.pathspec.strings = &spec;
  options.pathspec.count = 1;
  git_diff* raw = nullptr;
  if (git_diff_tree_to_tree(&raw, repo, old_tree->get(), tree->get(), &options) < 0) return false;
  Diff diff(raw);
  return git_diff_num_deltas(diff.get()) > 0;
}

// The commits reachable from HEAD through commits that can be read, newest commit time first.
// libgit2's walker reads the whole history before it yields a commit and fails at the first one
// it cannot read, so a lost root commit (or a history cut short by hand) left nothing to list.
std::vector<git_oid> readable_history(git_repository* repo) {
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") < 0) return {};
  auto less = [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; };
  // git_oid has no ordering of its own, so the set is given one based on git_oid_cmp.
  std::set<git_oid, decltype(less)> seen(less);
  std::vector<std::pair<git_time_t, git_oid>> found;
  std::vector<git_oid> pending{head};
  while (!pending.empty()) {
    const git_oid oid = pending.back();
    pending.pop_back();
    // Ids are marked before the lookup, so one reached by several routes is tried once, readable
    // or not. If a merge has parents A and B that both descend from R, R is pushed twice and the
    // second copy is skipped here.
    if (!seen.insert(oid).second) continue;
    git_commit* raw = nullptr;
    // Without the commit its parent ids are unknown, so this route ends here; ids still pending
    // from other branches are visited as usual.
    if (git_commit_lookup(&raw, repo, &oid) < 0) continue;
    Commit commit(raw);
    found.emplace_back(git_commit_time(commit.get()), oid);
    for (unsigned int i = 0; i < git_commit_parentcount(commit.get()); ++i) {
      if (const git_oid* parent = git_commit_parent_id(commit.get(), i)) pending.push_back(*parent);
    }
  }
  // Depth-first order is not time order, hence the sort. Being stable, it keeps a child before its
  // parent in a straight line of commits with equal times.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<git_oid> oids;
  oids.reserve(found.size());
  for (const auto& [time, oid] : found) oids.push_back(oid);
  return oids;
}

Result<std::vector<GitLogEntry>> walk(const fs::path& dir, const std::optional<std::string>& path) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  int empty = git_repository_is_empty(repo->get());
  if (empty < 0) return std::unexpected(failure(empty));
  if (empty == 1) return std::vector<GitLogEntry>{};
  git_reference* head_raw = nullptr;
  // A repository can have other branches while HEAD names one without commits; that gives an empty
  // history, not an error.
  if (git_repository_head(&head_raw, repo->get()) < 0) return std::vector<GitLogEntry>{};
  Reference head(head_raw);
  git_revwalk* walk_raw = nullptr;
  if (int code = git_revwalk_new(&walk_raw, repo->get()); code < 0) {
    return std::unexpected(failure(code));
  }
  Revwalk walker(walk_raw);
  if (int code = git_revwalk_push_head(walker.get()); code < 0) {
    return std::unexpected(failure(code));
  }
  // Newest first, the same order readable_history produces, so callers see one ordering whichever
  // source supplied the ids.
  if (int code = git_revwalk_sorting(walker.get(), GIT_SORT_TIME); code < 0) {
    return std::unexpected(failure(code));
  }
  std::vector<git_oid> oids;
  bool failed = false;
  while (true) {
    git_oid oid;
    int code = git_revwalk_next(&oid, walker.get());
    if (code == GIT_ITEROVER) break;
    if (code < 0) {
      failed = true;
      continue;
    }
    oids.push_back(oid);
  }
  // The fallback replaces the list instead of adding to it, so ids already collected cannot appear
  // twice.
  if (failed) oids = readable_history(repo->get());
  std::vector<GitLogEntry> entries;
  for (const git_oid& oid : oids) {
    git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo->get(), &oid) < 0) continue;
    Commit commit(commit_raw);
    if (path && !touches(repo->get(), commit.get(), *path)) continue;
    GitLogEntry entry;
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &oid);
    entry.oid = hex;
    const git_signature* author = git_commit_author(commit.get());
    // The signature belongs to the commit, so its strings are copied while the commit is held.
    // Name, email and message are checked separately: one with invalid UTF-8 is left unset and the
    // others are kept.
    entry.author.name = utf8_text(author->name);
    entry.author.email = utf8_text(author->email);
    entry.when = utc_text(author->when.time);
    entry.message = utf8_text(git_commit_message(commit.get()));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The text of `path` in `tree`: empty when there is no tree or no such entry.
Result<std::string> file_text(git_repository* repo, git_tree* tree, const std::string& path) {
  if (tree == nullptr || check_repo_path(path)) return std::string();
  git_tree_entry* entry_raw = nullptr;
  // This is how additions and deletions show up: a file the commit added has no entry in the
  // parent's tree and gets an empty original, and a deleted one gets an empty modified text.
  if (git_tree_entry_bypath(&entry_raw, tree, path.c_str()) < 0) return std::string();
  TreeEntry entry(entry_raw);
  git_object* object_raw = nullptr;
  if (int code = git_tree_entry_to_object(&object_raw, repo, entry.get()); code < 0) {
    return std::unexpected(failure(code));
  }
  Object object(object_raw);
  git_object* blob_raw = nullptr;
  // An entry may also be a directory, which does not peel to a blob and therefore ends in an
  // error, not in empty text.
  if (int code = git_object_peel(&blob_raw, object.get(), GIT_OBJECT_BLOB); code < 0) {
    return std::unexpected(failure(code));
  }
  Object blob_object(blob_raw);
  auto* blob = reinterpret_cast<git_blob*>(blob_object.get());
  // The content pointer is only valid while the blob is held, so the bytes are copied. Passing the
  // size keeps content after an embedded NUL.
  std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                    static_cast<std::size_t>(git_blob_rawsize(blob)));
  if (!codec::is_utf8(bytes)) return std::unexpected(utf8_failure(bytes));
  return bytes;
}

}  // namespace

Result<std::vector<GitLogEntry>> git_log(const fs::path& dir) { return walk(dir, std::nullopt); }

// The path is converted before the repository is opened, so a path error is reported ahead of a
// repository error.
Result<std::vector<GitLogEntry>> git_log_for_file(const fs::path& dir, const fs::path& rela_path) {
  auto path = repo_path_text(rela_path);
  if (!path) return std::unexpected(path.error());
  return walk(dir, *path);
}

Result<GitFileDiff> git_file_diff_for_commit(const fs::path& dir, std::string_view commit_oid,
                                             const fs::path& rela_path) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto path = repo_path_text(rela_path);
  if (!path) return std::unexpected(path.error());
  auto commit = lookup_commit(repo->get(), commit_oid);
  if (!commit) return std::unexpected(commit.error());
  auto tree = tree_of(commit->get());
  if (!tree) return std::unexpected(tree.error());
  auto old_tree = parent_tree(commit->get());
  if (!old_tree) return std::unexpected(old_tree.error());
  GitFileDiff diff;
  // Both sides use the same path and renames are not followed: at a file's new name, the commit
  // that renamed it shows an empty original.
  auto original = file_text(repo->get(), old_tree->get(), *path);
  if (!original) return std::unexpected(original.error());
  diff.original = std::move(*original);
  auto modified = file_text(repo->get(), tree->get(), *path);
  if (!modified) return std::unexpected(modified.error());
  diff.modified = std::move(*modified);
  return diff;
}

}  // namespace quib::git
