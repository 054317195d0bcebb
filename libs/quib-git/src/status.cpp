// Repository and worktree status: the branch part, every file under the directory with its
// mapped state (and, for the full status, the sync records it holds in HEAD and now), and the
// small queries the worktree watcher needs. Nothing here writes.
#include <fstream>
#include <sstream>

#include "quib/codec/c_string.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/git/git.hpp"
#include "repo.hpp"

namespace quib::git {

using namespace detail;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> utf8_or_none(const char* text) {
  if (text == nullptr || !codec::is_utf8(text)) return std::nullopt;
  return std::string(text);
}

// HEAD's names from the HEAD file, for a branch without commits: "ref: refs/heads/main".
void head_from_file(git_repository* repo, GitBranchInfo& info) {
  std::ifstream file(fs::path(git_repository_path(repo)) / "HEAD", std::ios::binary);
  std::string text;
  if (file) {
    std::ostringstream read;
    read << file.rdbuf();
    text = read.str();
  }
  if (!codec::is_utf8(text) || text.empty()) return;
  std::string line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  std::string_view rest(line);
  while (rest.starts_with("ref:")) rest.remove_prefix(4);
  while (!rest.empty()) {
    if (std::size_t n = codec::unicode_space_length(rest, 0); n > 0) {
      rest.remove_prefix(n);
    } else {
      break;
    }
  }
  std::string head(rest);
  while (!head.empty()) {
    std::size_t start = head.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(head[start]) & 0xC0) == 0x80) --start;
    if (codec::unicode_space_length(head, start) == 0) break;
    head.resize(start);
  }
  auto slash = head.rfind('/');
  info.head_ref_shorthand = slash == std::string::npos ? head : head.substr(slash + 1);
  info.head_ref = std::move(head);
}

Result<std::vector<std::string>> branch_names(git_repository* repo, git_branch_t kind) {
  git_branch_iterator* raw = nullptr;
  if (int code = git_branch_iterator_new(&raw, repo, kind); code < 0) {
    return std::unexpected(failure(code));
  }
  BranchIterator iterator(raw);
  std::vector<std::string> names;
  while (true) {
    git_reference* ref_raw = nullptr;
    git_branch_t type{};
    int code = git_branch_next(&ref_raw, &type, iterator.get());
    if (code == GIT_ITEROVER) break;
    if (code < 0) return std::unexpected(failure(code));
    Reference ref(ref_raw);
    const char* name = nullptr;
    if (int named = git_branch_name(&name, ref.get()); named < 0) {
      return std::unexpected(failure(named));
    }
    if (auto bad = codec::find_invalid_utf8(name); bad != std::string_view::npos) {
      return std::unexpected(
          Error::utf8("invalid utf-8 sequence of 1 bytes from index " + std::to_string(bad)));
    }
    names.emplace_back(name);
  }
  return names;
}

// How far HEAD's branch is from origin/<the same name>; 0 and 0 whenever anything is missing.
void ahead_behind(git_repository* repo, GitBranchInfo& info) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) < 0) return;
  Reference head(head_raw);
  const git_oid* local = git_reference_target(head.get());
  const char* shorthand = git_reference_shorthand(head.get());
  if (local == nullptr || shorthand == nullptr) return;
  git_reference* remote_raw = nullptr;
  const std::string remote_name = std::string("origin/") + shorthand;
  if (git_branch_lookup(&remote_raw, repo, remote_name.c_str(), GIT_BRANCH_REMOTE) < 0) return;
  Reference remote(remote_raw);
  const git_oid* upstream = git_reference_target(remote.get());
  if (upstream == nullptr) return;
  std::size_t ahead = 0;
  std::size_t behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, local, upstream) < 0) return;
  info.ahead = static_cast<std::uint32_t>(ahead);
  info.behind = static_cast<std::uint32_t>(behind);
}

Result<GitBranchInfo> branch_info(git_repository* repo, const fs::path& dir) {
  GitBranchInfo info;
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) == 0) {
    Reference head(head_raw);
    info.head_ref = utf8_or_none(git_reference_name(head.get()));
    info.head_ref_shorthand = utf8_or_none(git_reference_shorthand(head.get()));
  } else {
    head_from_file(repo, info);
  }
  git_strarray remotes{};
  if (int code = git_remote_list(&remotes, repo); code < 0) return std::unexpected(failure(code));
  for (std::size_t i = 0; i < remotes.count; ++i) {
    if (codec::is_utf8(remotes.strings[i])) info.origins.emplace_back(remotes.strings[i]);
  }
  git_strarray_dispose(&remotes);
  auto local = branch_names(repo, GIT_BRANCH_LOCAL);
  if (!local) return std::unexpected(local.error());
  info.local_branches = std::move(*local);
  auto remote = branch_names(repo, GIT_BRANCH_REMOTE);
  if (!remote) return std::unexpected(remote.error());
  for (auto& name : *remote) {
    if (!name.ends_with("/HEAD")) info.remote_branches.push_back(std::move(name));
  }
  ahead_behind(repo, info);
  info.path = codec::lossy_utf8(dir.string());
  return info;
}

bool may_hold(const SyncFileReader& reader, std::string_view name) {
  return !reader.may_hold_record || reader.may_hold_record(fs::path(name));
}

// The record a blob of the HEAD tree holds, or null. Nothing is loaded for an entry that is not
// a blob, a name that cannot hold a record or a blob larger than the reader takes.
Result<codec::Json> record_in_tree(git_repository* repo, git_odb* odb, const git_tree_entry* entry,
                                   std::string_view name, const SyncFileReader& reader) {
  // A directory (or a submodule) at the path holds no record.
  if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB || !reader.from_bytes) {
    return codec::Json(nullptr);
  }
  if (!may_hold(reader, name)) return codec::Json(nullptr);
  std::size_t size = 0;
  git_object_t type{};
  if (int code = git_odb_read_header(&size, &type, odb, git_tree_entry_id(entry)); code < 0) {
    return std::unexpected(failure(code));
  }
  if (size > reader.max_bytes) return codec::Json(nullptr);
  git_object* object_raw = nullptr;
  if (int code = git_tree_entry_to_object(&object_raw, repo, entry); code < 0) {
    return std::unexpected(failure(code));
  }
  Object object(object_raw);
  if (git_object_type(object.get()) != GIT_OBJECT_BLOB) return codec::Json(nullptr);
  auto* blob = reinterpret_cast<git_blob*>(object.get());
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                         static_cast<std::size_t>(git_blob_rawsize(blob)));
  auto record = reader.from_bytes(bytes, fs::path(name));
  return record ? std::move(*record) : codec::Json(nullptr);
}

// Entries of the HEAD tree by path, each directory's tree looked up once while the paths asked
// for stay in it (the status lists paths in order). libgit2 keeps no large tree in its cache, so
// a lookup from the root for every path read and parsed the path's directory again each time.
class HeadEntries {
 public:
  HeadEntries(git_repository* repo, git_tree* root) : repo_(repo), root_(root) {}

  // The entry at `path`, valid until the next call; null when HEAD has none (or no tree).
  const git_tree_entry* find(std::string_view path) {
    if (root_ == nullptr) return nullptr;
    const std::size_t slash = path.rfind('/');
    const std::string name(path.substr(slash + 1));
    if (slash == std::string_view::npos) return git_tree_entry_byname(root_, name.c_str());
    const std::string_view dir = path.substr(0, slash);
    if (!dir_ || *dir_ != dir) enter(std::string(dir));
    return tree_ ? git_tree_entry_byname(tree_.get(), name.c_str()) : nullptr;
  }

 private:
  void enter(std::string dir) {
    tree_.reset();
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, root_, dir.c_str()) == 0) {
      TreeEntry entry(raw);
      git_tree* tree = nullptr;
      if (git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE &&
          git_tree_lookup(&tree, repo_, git_tree_entry_id(entry.get())) == 0) {
        tree_.reset(tree);
      }
    }
    dir_ = std::move(dir);
  }

  git_repository* repo_;
  git_tree* root_;
  std::optional<std::string> dir_;  // the directory of `tree_`
  Tree tree_;                       // null when HEAD has no tree there
};

struct Records {
  codec::Json prev = nullptr;
  codec::Json next = nullptr;
};

// `prev` and `next` of one listed file, each side read at most once and only when the file's
// name can hold a record. A file git reports unchanged holds HEAD's bytes in the working tree:
// it is read there alone (nothing inflated) and gives both.
Result<Records> records_of(git_repository* repo, git_odb* odb, HeadEntries& head,
                           const std::optional<fs::path>& workdir, const char* path,
                           bool unchanged, const SyncFileReader& reader) {
  Records records;
  const std::string_view text(path);
  const std::string_view last = text.substr(text.rfind('/') + 1);
  if (!may_hold(reader, last)) return records;
  // The tree entry's name as the reader takes it; one that is not UTF-8 is the empty name.
  const std::string_view name = codec::is_utf8(last) ? last : std::string_view();
  const git_tree_entry* entry = head.find(text);
  const bool can_read_file = workdir && reader.from_file;
  if (unchanged && entry != nullptr && !name.empty() && can_read_file) {
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
      if (auto next = reader.from_file(*workdir / path)) records.next = std::move(*next);
      records.prev = records.next;
      return records;
    }
  }
  if (entry != nullptr) {
    auto prev = record_in_tree(repo, odb, entry, name, reader);
    if (!prev) return std::unexpected(prev.error());
    records.prev = std::move(*prev);
  }
  if (can_read_file) {
    if (auto next = reader.from_file(*workdir / path)) records.next = std::move(*next);
  }
  return records;
}

}  // namespace

Result<GitBranchInfo> git_branch_info(const fs::path& dir) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  return branch_info(repo->get(), dir);
}

Result<GitStatusSummary> git_status(const fs::path& dir, const SyncFileReader& reader) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto info = branch_info(repo->get(), dir);
  if (!info) return std::unexpected(info.error());

  Tree head_tree;
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo->get()) == 0) {
    Reference head(head_raw);
    git_object* tree_raw = nullptr;
    if (git_reference_peel(&tree_raw, head.get(), GIT_OBJECT_TREE) == 0) {
      head_tree.reset(reinterpret_cast<git_tree*>(tree_raw));
    }
  }
  auto list = status_list(repo->get(), dir, true);
  if (!list) return std::unexpected(list.error());
  const auto workdir = workdir_of(repo->get());
  git_odb* odb_raw = nullptr;
  if (int code = git_repository_odb(&odb_raw, repo->get()); code < 0) {
    return std::unexpected(failure(code));
  }
  Odb odb(odb_raw);
  HeadEntries head(repo->get(), head_tree.get());

  GitStatusSummary summary;
  const std::size_t count = git_status_list_entrycount(list->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* raw = git_status_byindex(list->get(), i);
    const char* path = entry_path(raw);
    if (path == nullptr) continue;
    GitStatusEntry entry;
    entry.rela_path = codec::lossy_utf8(path);
    auto mapped = map_status(raw->status);
    entry.status = mapped.status;
    entry.staged = mapped.staged;
    auto records = records_of(repo->get(), odb.get(), head, workdir, path,
                              raw->status == GIT_STATUS_CURRENT, reader);
    if (!records) return std::unexpected(records.error());
    entry.prev = std::move(records->prev);
    entry.next = std::move(records->next);
    summary.entries.push_back(std::move(entry));
  }
  summary.rela_dir = rela_dir(repo->get(), dir).value_or("");
  summary.path = std::move(info->path);
  summary.head_ref = std::move(info->head_ref);
  summary.head_ref_shorthand = std::move(info->head_ref_shorthand);
  summary.origins = std::move(info->origins);
  summary.local_branches = std::move(info->local_branches);
  summary.remote_branches = std::move(info->remote_branches);
  summary.ahead = info->ahead;
  summary.behind = info->behind;
  return summary;
}

std::optional<std::string> model_id_from_path(std::string_view rela_path) {
  auto slash = rela_path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? rela_path : rela_path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A name that is only an extension (".yaml") has no stem and no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  std::string_view stem = name.substr(0, dot);
  if (!codec::is_utf8(extension) || !codec::is_utf8(stem)) return std::nullopt;
  if (extension != "yml" && extension != "yaml" && extension != "json") return std::nullopt;
  if (!stem.starts_with("quib.")) return std::nullopt;
  return std::string(stem.substr(5));
}

Result<std::vector<GitWorktreeStatusEntry>> git_worktree_status(const fs::path& dir) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto list = status_list(repo->get(), dir, false);
  if (!list) return std::unexpected(list.error());
  std::vector<GitWorktreeStatusEntry> entries;
  const std::size_t count = git_status_list_entrycount(list->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* raw = git_status_byindex(list->get(), i);
    const char* path = entry_path(raw);
    if (path == nullptr || !codec::is_utf8(path)) continue;
    auto mapped = map_status(raw->status);
    entries.push_back({path, model_id_from_path(path), mapped.status, mapped.staged});
  }
  return entries;
}

Result<bool> git_is_path_ignored(const fs::path& dir, std::string_view path) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  std::string text(path);
  if (codec::holds_nul(text)) return std::unexpected(nul_failure());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  int ignored = 0;
  if (int code = git_ignore_path_is_ignored(&ignored, repo->get(), text.c_str()); code < 0) {
    return std::unexpected(failure(code));
  }
  return ignored != 0;
}

Result<RepoPaths> git_repo_paths(const fs::path& dir) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto workdir = workdir_of(repo->get());
  if (!workdir) return std::unexpected(Error::generic("Git repository does not have a worktree"));
  return RepoPaths{*workdir, fs::path(git_repository_path(repo->get())),
                   fs::path(git_repository_commondir(repo->get()))};
}

}  // namespace quib::git
