// Initialisation, remotes, staging and restoring: the operations that change a repository
// through libgit2 alone.
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "quib/codec/c_string.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/git/git.hpp"
#include "repo.hpp"

namespace quib::git {

using namespace detail;
namespace fs = std::filesystem;

namespace {

using codec::holds_nul;

// A restore path must stay inside the working tree: relative, made only of plain names ("." in
// the middle is dropped, as path normalisation does).
bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive prefix
  bool leading = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;  // a repeated separator
    if (part == "..") return false;
    if (part == ".") {
      if (leading) return false;
      continue;
    }
    leading = false;
  }
  return true;
}

Result<std::string> restore_path(const fs::path& rela_path) {
  auto text = repo_path_text(rela_path);
  if (!text) return std::unexpected(text.error());
  if (!is_plain_relative(*text)) {
    return std::unexpected(Error::generic("Invalid restore path " + rela_path.string()));
  }
  return text;
}

// A path handed to libgit2 as a pathspec, where the empty text would match every path. git
// refuses it with this text.
Result<std::string> pathspec_text(const fs::path& rela_path) {
  auto text = repo_path_text(rela_path);
  if (text && text->empty()) {
    return std::unexpected(Error::libgit2(Libgit2Error{
        "empty string is not a valid pathspec. please use . instead if you meant to match all paths",
        0, -1}));
  }
  return text;
}

Result<Index> index_of(git_repository* repo) {
  git_index* raw = nullptr;
  if (int code = git_repository_index(&raw, repo); code < 0) return std::unexpected(failure(code));
  return Index(raw);
}

// The path in the working tree (`dir` for a repository without one).
fs::path worktree_path(git_repository* repo, const fs::path& dir, const std::string& path) {
  return workdir_of(repo).value_or(dir) / path;
}

// A path that libgit2's pathspec matching takes as the file or directory of that name alone: the
// paths the front end sends. Anything else (a pattern, a "!" negation, "." or ".." parts, an empty
// part, a leading or trailing "/" or space) is matched as a pathspec, as git_index_add_all does.
bool is_plain_name(std::string_view path) {
  if (path.empty() || path.find_first_of("*?[]\\") != std::string_view::npos) return false;
  if (path.front() == '!' || path.front() == '#' || path.front() == ':') return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (space(path.front()) || space(path.back())) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Stages the named files and directories as git_index_add_all would one name at a time, in one
// comparison of the index with the working tree limited to those names (looked up, not matched
// against every path): a new or changed file is added, a deleted one removed; files git ignores
// stay out unless they are tracked.
Result<void> stage_names(git_repository* repo, git_index* index, std::vector<std::string>& names) {
  std::vector<char*> specs;
  specs.reserve(names.size());
  for (auto& name : names) specs.push_back(name.data());
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED |
                  GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  options.pathspec = git_strarray{specs.data(), specs.size()};
  git_diff* raw = nullptr;
  if (int code = git_diff_index_to_workdir(&raw, repo, index, &options); code < 0) {
    return std::unexpected(failure(code));
  }
  Diff diff(raw);
  const std::size_t count = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    const bool exists = (delta->new_file.flags & GIT_DIFF_FLAG_EXISTS) != 0;
    const int code = exists ? git_index_add_bypath(index, delta->new_file.path)
                            : git_index_remove_bypath(index, delta->old_file.path);
    if (code < 0) return std::unexpected(failure(code));
  }
  return {};
}

// The paths of one staging call, taken in order up to the first that libgit2 cannot be handed
// (`refused`); the ones before it are acted on, as they were when each path was taken on its own.
struct Pathspecs {
  std::vector<std::string> names;     // plain names, looked up
  std::vector<std::string> patterns;  // anything else, matched
  std::optional<Error> refused;
};

Pathspecs split_pathspecs(const std::vector<fs::path>& rela_paths) {
  Pathspecs specs;
  for (const auto& rela_path : rela_paths) {
    auto text = pathspec_text(rela_path);
    if (!text) {
      specs.refused = text.error();
      break;
    }
    (is_plain_name(*text) ? specs.names : specs.patterns).push_back(std::move(*text));
  }
  return specs;
}

// git compares file times to the whole second: an entry stamped in the second of the index file
// or later is "racily clean" to it, and it reads that file's content. libgit2 judges this to the
// nanosecond, so an index it writes in a later second would have git trust an entry whose file
// was rewritten, same size, in the entry's own second. Such entries get size 0 before the write,
// as git smudges them, so every reader compares contents.
Result<void> smudge_racily_clean(git_index* index) {
  const char* file = git_index_path(index);
  struct stat read_from {};
  if (file == nullptr || ::stat(file, &read_from) != 0) return {};
  std::vector<std::string> racy;
  for (std::size_t i = 0, count = git_index_entrycount(index); i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (GIT_INDEX_ENTRY_STAGE(entry) == 0 && (entry->flags_extended & GIT_INDEX_ENTRY_UPTODATE) == 0 &&
        entry->file_size != 0 && entry->mtime.seconds >= read_from.st_mtime) {
      racy.emplace_back(entry->path);
    }
  }
  if (racy.empty()) return {};
  std::vector<char*> specs;
  for (auto& path : racy) specs.push_back(path.data());
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_IGNORE_SUBMODULES | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  options.pathspec = git_strarray{specs.data(), specs.size()};
  git_diff* raw = nullptr;
  git_repository* repo = git_index_owner(index);
  if (repo == nullptr) return {};
  if (int code = git_diff_index_to_workdir(&raw, repo, index, &options); code < 0) {
    return std::unexpected(failure(code));
  }
  Diff diff(raw);
  for (std::size_t i = 0, count = git_diff_num_deltas(diff.get()); i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->status != GIT_DELTA_MODIFIED && delta->status != GIT_DELTA_TYPECHANGE) continue;
    const git_index_entry* entry = git_index_get_bypath(index, delta->old_file.path, 0);
    if (entry == nullptr) continue;
    git_index_entry smudged = *entry;
    smudged.file_size = 0;
    if (int code = git_index_add(index, &smudged); code < 0) return std::unexpected(failure(code));
  }
  return {};
}

Result<void> write_index_now(git_index* index) {
  if (auto smudged = smudge_racily_clean(index); !smudged) return smudged;
  if (int code = git_index_write(index); code < 0) return std::unexpected(failure(code));
  return {};
}

// Writes the index once, at the end of an operation: one given up on (its waiter's limit ran
// out) writes nothing, so the index is either as it was or wholly changed, never half.
Result<void> write_index(git_index* index, const std::stop_token& stop) {
  if (stop.stop_requested()) {
    return std::unexpected(Error::generic("The operation was given up; the index is unchanged"));
  }
  return write_index_now(index);
}

// Resets the index entries that `specs` name (literally or as patterns) to those of `tree` (none:
// the empty tree), in memory, as git_reset_default does one call at a time: an entry the tree
// has is put back, one it lacks is removed, and conflicts on the path go.
Result<void> reset_entries(git_repository* repo, git_tree* tree, git_index* index,
                           std::vector<std::string>& specs, bool literal) {
  if (specs.empty()) return {};
  std::vector<char*> raw;
  raw.reserve(specs.size());
  for (auto& spec : specs) raw.push_back(spec.data());
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  if (literal) options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  options.pathspec = git_strarray{raw.data(), raw.size()};
  git_diff* diff_raw = nullptr;
  if (int code = git_diff_tree_to_index(&diff_raw, repo, tree, index, &options); code < 0) {
    return std::unexpected(failure(code));
  }
  Diff diff(diff_raw);
  const std::size_t count = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    const git_diff_file& in_tree = delta->old_file;
    const bool kept = (in_tree.flags & GIT_DIFF_FLAG_EXISTS) != 0;
    const char* path = kept ? in_tree.path : delta->new_file.path;
    // An entry replaced or removed earlier in the pass (a file turned directory) is not found.
    auto tolerated = [](int code) {
      if (code != GIT_ENOTFOUND) return code;
      git_error_clear();
      return 0;
    };
    if (int code = tolerated(git_index_conflict_remove(index, path)); code < 0) {
      return std::unexpected(failure(code));
    }
    int code = 0;
    if (kept) {
      git_index_entry entry{};
      entry.path = in_tree.path;
      entry.mode = in_tree.mode;
      entry.id = in_tree.id;
      entry.file_size = static_cast<std::uint32_t>(in_tree.size);
      code = git_index_add(index, &entry);
    } else {
      code = tolerated(git_index_remove(index, path, 0));
    }
    if (code < 0) return std::unexpected(failure(code));
  }
  return {};
}

Result<void> delete_from_disk(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    fs::remove_all(path, ec);
  } else if (fs::exists(fs::symlink_status(path, ec))) {
    fs::remove(path, ec);
  } else {
    ec.clear();
  }
  if (ec) return std::unexpected(Error::io(ec));
  return {};
}

Result<Commit> head_commit(git_repository* repo) {
  git_reference* head_raw = nullptr;
  if (int code = git_repository_head(&head_raw, repo); code < 0) {
    return std::unexpected(failure(code));
  }
  Reference head(head_raw);
  git_object* object = nullptr;
  if (int code = git_reference_peel(&object, head.get(), GIT_OBJECT_COMMIT); code < 0) {
    return std::unexpected(failure(code));
  }
  return Commit(reinterpret_cast<git_commit*>(object));
}

Result<void> reset_path_to(git_repository* repo, git_commit* commit, std::string& path) {
  char* spec = path.data();
  git_strarray paths{&spec, 1};
  if (int code = git_reset_default(repo, reinterpret_cast<git_object*>(commit), &paths); code < 0) {
    return std::unexpected(failure(code));
  }
  return {};
}

// Takes the path's entry out of the index if it has one.
Result<void> remove_index_entry(git_repository* repo, const std::string& path) {
  auto index = index_of(repo);
  if (!index) return std::unexpected(index.error());
  if (!check_repo_path(path)) (void)git_index_remove_bypath(index->get(), path.c_str());
  return write_index_now(index->get());
}

}  // namespace

Result<void> git_init(const fs::path& dir) {
  ensure_libgit2();
  const std::string text = dir.string();
  if (holds_nul(text)) return std::unexpected(nul_failure());
  // Initialising again must not move the branch a repository already is on.
  git_repository* existing = nullptr;
  const bool existed = git_repository_open_ext(&existing, text.c_str(),
                                               GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0;
  git_repository_free(existing);
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                  GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  git_repository* made = nullptr;
  if (int code = git_repository_init_ext(&made, text.c_str(), &options); code < 0) {
    return std::unexpected(failure(code));
  }
  git_repository_free(made);
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  if (!existed) {
    if (int code = git_repository_set_head(repo->get(), "refs/heads/main"); code < 0) {
      return std::unexpected(failure(code));
    }
  }
  module_log("init").info("Initialized {}", quoted_path(text));
  return {};
}

Result<std::vector<GitRemote>> git_remotes(const fs::path& dir) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  git_strarray names{};
  if (int code = git_remote_list(&names, repo->get()); code < 0) {
    return std::unexpected(failure(code));
  }
  std::vector<GitRemote> remotes;
  for (std::size_t i = 0; i < names.count; ++i) {
    const char* name = names.strings[i];
    if (!codec::is_utf8(name)) continue;
    git_remote* raw = nullptr;
    if (int code = git_remote_lookup(&raw, repo->get(), name); code < 0) {
      module_log("remotes").warn("Failed to get remote {}: {}", name, last_failure(code).debug());
      continue;
    }
    Remote remote(raw);
    const char* url = git_remote_url(remote.get());
    GitRemote entry{name, std::string()};
    if (url != nullptr) {
      entry.url = codec::is_utf8(url) ? std::optional<std::string>(url) : std::nullopt;
    }
    remotes.push_back(std::move(entry));
  }
  git_strarray_dispose(&names);
  return remotes;
}

Result<GitRemote> git_add_remote(const fs::path& dir, const std::string& name,
                                 const std::string& url) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  if (holds_nul(name) || holds_nul(url)) return std::unexpected(nul_failure());
  git_remote* raw = nullptr;
  if (int code = git_remote_create(&raw, repo->get(), name.c_str(), url.c_str()); code < 0) {
    return std::unexpected(failure(code));
  }
  git_remote_free(raw);
  return GitRemote{name, url};
}

Result<void> git_rm_remote(const fs::path& dir, const std::string& name) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  if (holds_nul(name)) return std::unexpected(nul_failure());
  if (int code = git_remote_delete(repo->get(), name.c_str()); code < 0) {
    return std::unexpected(failure(code));
  }
  return {};
}

Result<void> git_add(const fs::path& dir, const std::vector<fs::path>& rela_paths,
                     std::stop_token stop) {
  if (rela_paths.empty()) return {};
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto index = index_of(repo->get());
  if (!index) return std::unexpected(index.error());
  auto specs = split_pathspecs(rela_paths);
  auto& names = specs.names;
  auto& patterns = specs.patterns;
  if (names.size() + patterns.size() == 1) {
    const auto& only = names.empty() ? patterns.front() : names.front();
    module_log("add").info("Staging file {} to {}", quoted_path(only), quoted_path(dir.string()));
  } else if (!names.empty() || !patterns.empty()) {
    module_log("add").info("Staging {} files to {}", names.size() + patterns.size(),
                           quoted_path(dir.string()));
  }
  if (!names.empty()) {
    if (auto staged = stage_names(repo->get(), index->get(), names); !staged) {
      return std::unexpected(staged.error());
    }
  }
  // A pattern is matched against every path of the working tree: one pass each, as libgit2 does.
  for (auto& pattern : patterns) {
    char* spec = pattern.data();
    git_strarray paths{&spec, 1};
    if (int code = git_index_add_all(index->get(), &paths, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr);
        code < 0) {
      return std::unexpected(failure(code));
    }
  }
  if (!names.empty() || !patterns.empty()) {
    if (auto written = write_index(index->get(), stop); !written) return written;
  }
  if (specs.refused) return std::unexpected(*specs.refused);
  return {};
}

Result<void> git_unstage(const fs::path& dir, const std::vector<fs::path>& rela_paths,
                         std::stop_token stop) {
  if (rela_paths.empty()) return {};
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto index = index_of(repo->get());
  if (!index) return std::unexpected(index.error());
  auto specs = split_pathspecs(rela_paths);
  const std::size_t count = specs.names.size() + specs.patterns.size();
  // Before the first commit there is no tree to go back to: the entries leave the index.
  git_reference* head_raw = nullptr;
  const int code = git_repository_head(&head_raw, repo->get());
  Reference head(head_raw);
  const bool unborn = code == GIT_EUNBORNBRANCH;
  if (code < 0 && !unborn) return std::unexpected(failure(code));
  const std::string_view where = unborn ? " in empty branch" : "";
  if (count == 1) {
    const auto& only = specs.names.empty() ? specs.patterns.front() : specs.names.front();
    module_log("unstage").info("Unstaging file{} {} to {}", where, quoted_path(only),
                               quoted_path(dir.string()));
  } else if (count > 1) {
    module_log("unstage").info("Unstaging {} files{} to {}", count, where, quoted_path(dir.string()));
  }
  if (count > 0) {
    std::optional<Tree> tree;
    if (!unborn) {
      git_object* peeled = nullptr;
      if (int done = git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE); done < 0) {
        return std::unexpected(failure(done));
      }
      tree.emplace(reinterpret_cast<git_tree*>(peeled));
    }
    git_tree* base = tree ? tree->get() : nullptr;
    if (auto reset = reset_entries(repo->get(), base, index->get(), specs.names, true); !reset) {
      return std::unexpected(reset.error());
    }
    if (auto reset = reset_entries(repo->get(), base, index->get(), specs.patterns, false); !reset) {
      return std::unexpected(reset.error());
    }
    if (auto written = write_index(index->get(), stop); !written) return written;
  }
  if (specs.refused) return std::unexpected(*specs.refused);
  return {};
}

Result<void> git_restore_files(const fs::path& dir, const fs::path& rela_path) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto path = restore_path(rela_path);
  if (!path) return std::unexpected(path.error());
  unsigned int flags = 0;
  const bool read = !check_repo_path(*path) &&
                    git_status_file(&flags, repo->get(), path->c_str()) == 0;
  module_log("restore").info("Restoring file {} in {}", quoted_path(*path), quoted_path(dir.string()));
  if (read && (flags & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) != 0) {
    if (auto removed = remove_index_entry(repo->get(), *path); !removed) {
      return std::unexpected(removed.error());
    }
    return delete_from_disk(worktree_path(repo->get(), dir, *path));
  }
  auto commit = head_commit(repo->get());
  if (!commit) return std::unexpected(commit.error());
  if (auto reset = reset_path_to(repo->get(), commit->get(), *path); !reset) {
    return std::unexpected(reset.error());
  }
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  char* spec = path->data();
  options.paths = git_strarray{&spec, 1};
  if (int code = git_checkout_head(repo->get(), &options); code < 0) {
    return std::unexpected(failure(code));
  }
  return {};
}

Result<void> git_restore_file_from_commit(const fs::path& dir, std::string_view commit_oid,
                                          const fs::path& rela_path) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto path = restore_path(rela_path);
  if (!path) return std::unexpected(path.error());
  auto commit = lookup_commit(repo->get(), commit_oid);
  if (!commit) return std::unexpected(commit.error());
  git_tree* tree_raw = nullptr;
  if (int code = git_commit_tree(&tree_raw, commit->get()); code < 0) {
    return std::unexpected(failure(code));
  }
  Tree tree(tree_raw);
  const fs::path on_disk = worktree_path(repo->get(), dir, *path);
  module_log("restore").info("Restoring file {} from commit {} in {}", quoted_path(*path), commit_oid,
                             quoted_path(dir.string()));
  git_tree_entry* entry = nullptr;
  if (check_repo_path(*path) || git_tree_entry_bypath(&entry, tree.get(), path->c_str()) < 0) {
    return delete_from_disk(on_disk);
  }
  git_tree_entry_free(entry);
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  char* spec = path->data();
  options.paths = git_strarray{&spec, 1};
  if (int code = git_checkout_tree(repo->get(), reinterpret_cast<git_object*>(commit->get()),
                                   &options);
      code < 0) {
    return std::unexpected(failure(code));
  }
  return {};
}

}  // namespace quib::git
