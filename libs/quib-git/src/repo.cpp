/*
 * Wraps libgit2 so that callers get owning handles and Result values instead of raw pointers and
 * codes. Work starts with open_repository, which starts libgit2, finds and opens the repository
 * and sets the loose-object guard before giving out the handle. status_list then uses rela_dir to
 * limit a listing to the directory asked for, and map_status and entry_path read the entries it
 * returns. Failed calls go through failure, which reads the error libgit2 keeps per thread, so it
 * must run before another libgit2 call can replace it.
 */
#include "repo.hpp"
#include "quib/codec/c_string.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::git::detail {

namespace fs = std::filesystem;

void ensure_libgit2() {
  // A function-local static is initialised once even when several threads arrive together, so
  // callers may call this as often as they like.
  static const int started = git_libgit2_init();
  (void)started;
}

Libgit2Error last_failure(int code) {
  Libgit2Error error;
  error.code = code;
  if (const git_error* last = git_error_last(); last != nullptr) {
    // The message belongs to libgit2 and is copied here. Without one, the error still carries the
    // code.
    if (last->message != nullptr) error.message = last->message;
    error.klass = last->klass;
  }
  return error;
}

Error failure(int code) { return Error::libgit2(last_failure(code)); }

// Built by hand because no libgit2 call has failed at this point, so there is no last error to
// read.
Error nul_failure() {
  return Error::libgit2(
      Libgit2Error{"data contained a nul byte that could not be represented as a string", 0, -1});
}

Result<std::string> repo_path_text(const fs::path& path) {
  std::string text = path.string();
  if (codec::holds_nul(text)) return std::unexpected(nul_failure());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::optional<Error> check_repo_path(std::string_view path) {
  auto refuse = [](std::string text) { return Error::libgit2(Libgit2Error{std::move(text), 0, -1}); };
  if (path.empty()) return refuse("repo path should not be empty");
  const std::string shown(path);
  // The size test guards path[1]. The rule holds on each platform, so "C:/a" and "c:a" are both
  // refused on Linux too.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return refuse("repo path `" + shown + "` should be relative, not a windows prefix");
  }
  if (path.front() == '/') return refuse("repo path `" + shown + "` should be relative");
  // The whole first component is compared, so "./a" and "../a" are refused while ".env" and
  // "..a/b" pass.
  auto first = path.substr(0, path.find('/'));
  if (first == ".") return refuse("repo path `" + shown + "` should not start with `.`");
  if (first == "..") return refuse("repo path `" + shown + "` should not start with `..`");
  return std::nullopt;
}

Result<Repo> open_repository(const fs::path& dir) {
  ensure_libgit2();
  const std::string text = dir.string();
  // c_str() would end at the NUL, and libgit2 would search from a different, shorter path.
  if (codec::holds_nul(text)) return std::unexpected(nul_failure());
  git_buf found = GIT_BUF_INIT;
  // The 1 lets the upward search cross file system boundaries, and the null sets no directory at
  // which it must stop.
  int code = git_repository_discover(&found, text.c_str(), 1, nullptr);
  // Tested before the general check because GIT_ENOTFOUND is negative as well; the error then
  // names the directory the caller asked for.
  if (code == GIT_ENOTFOUND) {
    git_buf_dispose(&found);
    return std::unexpected(Error::repo_not_found(text));
  }
  if (code < 0) {
    git_buf_dispose(&found);
    return std::unexpected(failure(code));
  }
  git_repository* raw = nullptr;
  code = git_repository_open(&raw, found.ptr);
  git_buf_dispose(&found);
  if (code == GIT_ENOTFOUND) return std::unexpected(Error::repo_not_found(text));
  if (code < 0) return std::unexpected(failure(code));
  Repo repo(raw);
  // The handle already owns the repository, so a failed guard closes it. No caller gets a
  // repository whose objects could be read without the guard.
  if (auto guarded = guard_loose_objects(repo.get()); !guarded) {
    return std::unexpected(guarded.error());
  }
  return repo;
}

std::optional<fs::path> workdir_of(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::nullopt;
  return fs::path(workdir);
}

namespace {

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // canonical fails for a path that does not exist, such as a deleted directory; the path is then
  // compared as it was given.
  return ec ? path : canonical;
}

}  // namespace

// Compares component by component, so "/w/app2" is not taken to lie in "/w/app", as a plain text
// prefix would have it. For the root "/w/app", "/w/app/a/b" leaves "a/b". Both paths are made
// canonical first, so a symbolic link on one side does not break the match.
std::optional<std::string> rela_dir(git_repository* repo, const fs::path& dir) {
  auto workdir = workdir_of(repo);
  if (!workdir) return std::nullopt;
  const fs::path root = canonical_or_given(*workdir);
  const fs::path asked = canonical_or_given(dir);
  auto r = root.begin();
  auto a = asked.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // the empty last component of a path ending in a separator
    if (a == asked.end() || *a != *r) return std::nullopt;
    ++a;
  }
  std::string rest;
  for (; a != asked.end(); ++a) {
    if (a->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += a->string();
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

Result<StatusList> status_list(git_repository* repo, const fs::path& dir, bool include_unmodified) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  if (include_unmodified) options.flags |= GIT_STATUS_OPT_INCLUDE_UNMODIFIED;
  auto relative = rela_dir(repo, dir);
  char* spec = nullptr;
  if (relative) {
    // spec points into the string held by relative, which therefore has to live until
    // git_status_list_new has returned.
    spec = relative->data();
    options.pathspec.strings = &spec;
    options.pathspec.count = 1;
    // Turns pattern matching off, so a directory named "a[1]" means itself and not "a1".
    options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  }
  git_status_list* raw = nullptr;
  if (int code = git_status_list_new(&raw, repo, &options); code < 0) {
    return std::unexpected(failure(code));
  }
  return StatusList(raw);
}

MappedStatus map_status(unsigned int flags) {
  struct Row {
    unsigned int bit;
    GitStatus status;
    bool staged;
  };
  static constexpr Row kRows[] = {
      {GIT_STATUS_CONFLICTED, GitStatus::Conflict, true},
      {GIT_STATUS_INDEX_NEW, GitStatus::Untracked, true},
      {GIT_STATUS_INDEX_MODIFIED, GitStatus::Modified, true},
      {GIT_STATUS_INDEX_DELETED, GitStatus::Removed, true},
      {GIT_STATUS_INDEX_RENAMED, GitStatus::Renamed, true},
      {GIT_STATUS_INDEX_TYPECHANGE, GitStatus::TypeChange, true},
      {GIT_STATUS_WT_NEW, GitStatus::Untracked, false},
      {GIT_STATUS_WT_MODIFIED, GitStatus::Modified, false},
      {GIT_STATUS_WT_DELETED, GitStatus::Removed, false},
      {GIT_STATUS_WT_RENAMED, GitStatus::Renamed, false},
      {GIT_STATUS_WT_TYPECHANGE, GitStatus::TypeChange, false},
  };
  // One file can have several bits set, and the first matching row wins, so the table order is the
  // precedence: conflict, index, working tree. INDEX_MODIFIED with WT_DELETED gives Modified and
  // staged. No matching bit gives the defaults, Current and not staged.
  for (const Row& row : kRows) {
    if ((flags & row.bit) != 0) return {row.status, row.staged};
  }
  return {};
}

// The old side is read, so a renamed file is listed under its former path. The pointer belongs to
// the status list and is valid only as long as that is; callers must expect null.
const char* entry_path(const git_status_entry* entry) {
  if (entry->head_to_index != nullptr && entry->head_to_index->old_file.path != nullptr) {
    return entry->head_to_index->old_file.path;
  }
  if (entry->index_to_workdir != nullptr) return entry->index_to_workdir->old_file.path;
  return nullptr;
}

Result<Commit> lookup_commit(git_repository* repo, std::string_view commit_oid) {
  git_oid oid;
  // The length is passed because a string_view need not end in NUL. The id is not searched for as
  // a prefix, so a shortened one normally ends in a failed lookup.
  if (int code = git_oid_fromstrn(&oid, commit_oid.data(), commit_oid.size()); code < 0) {
    return std::unexpected(failure(code));
  }
  git_commit* raw = nullptr;
  if (int code = git_commit_lookup(&raw, repo, &oid); code < 0) {
    return std::unexpected(failure(code));
  }
  return Commit(raw);
}

std::string quoted_path(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The text a"b comes out as "a\"b". Other characters, line breaks included, pass through
    // unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

spdlog::logger& module_log(std::string_view module) {
  return *quib::log::logger("quib_git::" + std::string(module));
}

}  // namespace quib::git::detail
