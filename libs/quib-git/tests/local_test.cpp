// The libgit2 side of the git library on real repositories: errors and their texts, repository
// and worktree status, history and diffs, damaged objects, initialisation and remotes, staging
// and restoring.
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <random>

#include "git_fixture.hpp"
#include "quib/codec/codec.hpp"

namespace quib::git {
namespace {

using namespace test_support;

// Gives the status as JSON text, so a test can compare field names and their order as well as
// values. A failed call is recorded as a test failure and gives an empty string; the error is
// touched only then, because gtest evaluates the streamed message only when the check fails.
std::string status_text(const fs::path& dir) {
  auto status = git_status(dir, fake_sync_reader());
  EXPECT_TRUE(status) << status.error().message();
  return status ? codec::to_json_text(*status) : std::string();
}

// The pointer leads into the summary's own entries, so the summary must outlive it. A path that is
// not listed gives null, which the tests check with ASSERT_TRUE before they dereference.
const GitStatusEntry* find_entry(const GitStatusSummary& summary, const std::string& path) {
  for (const auto& entry : summary.entries) {
    if (entry.rela_path == path) return &entry;
  }
  return nullptr;
}

TEST(GitError, TextsOfEveryKind) {
  struct Row {
    Error error;
    std::string text;
  };
  // The numbers given to libgit2 errors are the class, then the code. Class 0 with code -1 adds
  // nothing to the text, and neither do 35 and -25, while 34 and -37 are both spelled out. An
  // empty message is replaced by a fixed sentence.
  const Row rows[] = {
      {Error::repo_not_found("/tmp/x\\y"), "Git repo not found /tmp/x\\y"},
      {Error::libgit2({"bad", 0, -1}), "Git error: bad"},
      {Error::libgit2({"", 3, -3}), "Git error: an unknown git error occurred; class=Invalid (3); code=NotFound (-3)"},
      {Error::libgit2({"m", 34, -37}), "Git error: m; class=Http (34); code=Timeout (-37)"},
      {Error::libgit2({"m", 35, -25}), "Git error: m"},
      {Error::wrapped(ErrorKind::YamlParseError, "y"), "Yaml error: y"},
      {Error::wrapped(ErrorKind::ModelError, "model text"), "model text"},
      {Error::wrapped(ErrorKind::SyncError, "s"), "Sync error: s"},
      {Error::io_text("gone"), "I/o error: gone"},
      {Error::wrapped(ErrorKind::JsonParseError, "j"), "JSON error: j"},
      {Error::utf8("u"), "UTF8 error: u"},
      {Error::generic("g"), "Git error: g"},
      {Error::git_not_found(), "'git' not found. Please ensure it's installed and available in $PATH"},
      {Error::wrapped(ErrorKind::CredentialsRequiredError, "c"), "Credentials required: c"},
      {Error::no_default_remote(), "No default remote found"},
      {Error::fixed(ErrorKind::NoRemotesFound), "No remotes found for repo"},
      {Error::fixed(ErrorKind::MergeConflicts), "Merge failed due to conflicts"},
      {Error::fixed(ErrorKind::NoActiveBranch), "No active branch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.message(), row.text);
  }
  // The debug forms quote and escape the message. Libgit2Error prints the code before the class,
  // the reverse of the order it is built in: {"m", 4, -3} gives code -3 and klass 4.
  EXPECT_EQ(Error::generic("a\"b").debug(), "GenericError(\"a\\\"b\")");
  EXPECT_EQ((Libgit2Error{"m", 4, -3}.debug()), "Error { code: -3, klass: 4, message: \"m\" }");
}

// The repository lookup climbs to parent directories, as the tests that pass "w" rely on, so this
// one needs a temporary directory that does not itself lie inside a repository.
TEST(GitStatus, OutsideAnyRepositoryNamesTheDirectoryAsSent) {
  TempDir temp;
  const fs::path dir = temp / "plain/sub";
  fs::create_directories(dir);
  for (auto result : {git_status(dir, fake_sync_reader()).error(), git_branch_info(dir).error(),
                      git_worktree_status(dir).error(), git_log(dir).error()}) {
    EXPECT_EQ(result.message(), "Git repo not found " + dir.string());
  }
}

TEST(GitStatus, FreshRepositoryIsOnMainWithStagedFilesAsUntracked) {
  TempDir temp;
  sh(temp.path(), "git init -q -b main . && echo a > quib.rq_1.yaml && git add quib.rq_1.yaml");
  // Without a commit there is no HEAD side, so a file that is already staged is still "untracked",
  // with "staged" true and a null "prev". The branch is named although it has no commit, and it is
  // absent from localBranches. The path is spliced in unescaped, so it must hold no character that
  // JSON escapes.
  EXPECT_EQ(status_text(temp.path()),
            R"({"path":")" + temp.path().string() +
                R"(","relaDir":"","headRef":"refs/heads/main","headRefShorthand":"main",)"
                R"("entries":[{"relaPath":"quib.rq_1.yaml","status":"untracked","staged":true,)"
                R"("prev":null,"next":{"text":"a\n"}}],"origins":[],"localBranches":[],)"
                R"("remoteBranches":[],"ahead":0,"behind":0})");
}

TEST(GitStatus, PrevAndNextOfUnchangedDeletedAndNewFiles) {
  TempDir temp;
  make_repo(temp.path(), {{"w/quib.same.yaml", "same"}, {"w/quib.gone.yaml", "gone"},
                          {"w/README.md", "hi"}, {"other/quib.x.yaml", "x"}});
  // The changes come after make_repo's commit, so HEAD still holds quib.gone.yaml and its text can
  // be given as "prev". The .gitignore is written at the top, outside w/, and so adds no entry of
  // its own.
  fs::remove(temp / "w/quib.gone.yaml");
  write_file(temp / "w/quib.new.yaml", "new");
  write_file(temp / "w/sub/deep.yaml", "deep");
  write_file(temp / "w/ignored.log", "x");
  write_file(temp / ".gitignore", "*.log\n");

  auto status = git_status(temp / "w", fake_sync_reader());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->rela_dir, "w");
  // The five are the unchanged file, the deleted one, README.md, the new one and sub/deep.yaml.
  // Unchanged files are listed too, unlike in git_worktree_status.
  EXPECT_EQ(status->entries.size(), 5u);  // nothing outside w/, nothing ignored
  auto same = find_entry(*status, "w/quib.same.yaml");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, GitStatus::Current);
  EXPECT_FALSE(same->staged);
  EXPECT_EQ(same->prev, (codec::Json{{"text", "same"}}));
  EXPECT_EQ(same->next, same->prev);
  auto gone = find_entry(*status, "w/quib.gone.yaml");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, GitStatus::Removed);
  EXPECT_EQ(gone->prev, (codec::Json{{"text", "gone"}}));
  EXPECT_TRUE(gone->next.is_null());
  auto added = find_entry(*status, "w/quib.new.yaml");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, GitStatus::Untracked);
  EXPECT_FALSE(added->staged);
  EXPECT_TRUE(added->prev.is_null());
  EXPECT_EQ(added->next, (codec::Json{{"text", "new"}}));
  auto readme = find_entry(*status, "w/README.md");
  ASSERT_TRUE(readme);
  // README.md is listed, but the fake reader takes only the .yaml extension, so both of its sides
  // are null.
  EXPECT_TRUE(readme->prev.is_null());
  EXPECT_TRUE(readme->next.is_null());
  EXPECT_TRUE(find_entry(*status, "w/sub/deep.yaml"));  // files of an untracked directory, one by one
}

// Each side of a listed file is read at most once, an unchanged file only in the working tree,
// and nothing at all of a file whose name holds no record or of a HEAD blob above the limit.
TEST(GitStatus, ReadsOnlyWhatCanHoldARecordAndEachFileOnce) {
  TempDir temp;
  // Letters that do not compress: the blob's loose file is larger than the start its size is
  // read from.
  std::string big;
  // The fixed seed gives the same letters on each run, so the size of the compressed blob does not
  // vary between runs.
  std::minstd_rand letters(49);
  for (int i = 0; i < 20000; ++i) big += static_cast<char>('a' + letters() % 26);
  make_repo(temp.path(), {{"w/quib.same.yaml", "same"}, {"w/sub/quib.deep.yaml", "deep"},
                          {"w/quib.changed.yaml", "old"}, {"w/quib.big.yaml", big},
                          {"w/notes.md", "notes"}});
  write_file(temp / "w/quib.changed.yaml", "new");
  write_file(temp / "w/quib.big.yaml", "small now");
  write_file(temp / "w/notes.md", "more notes");

  std::map<std::string, int> files;
  std::map<std::string, int> blobs;
  SyncFileReader reader = fake_sync_reader();
  // The 20000 letters committed as quib.big.yaml are far above this limit; the other texts of the
  // test, its new working copy included, are below it.
  reader.max_bytes = 50;
  // The capture copies the reader function before the assignment replaces it. Calling
  // reader.from_file inside the lambda instead would make it call itself without end.
  reader.from_file = [&, inner = reader.from_file](const fs::path& path) {
    ++files[fs::relative(path, temp.path()).generic_string()];
    return inner(path);
  };
  reader.from_bytes = [&, inner = reader.from_bytes](std::string_view bytes, const fs::path& name) {
    ++blobs[name.string()];
    return inner(bytes, name);
  };
  auto status = git_status(temp / "w", reader);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(files, (std::map<std::string, int>{{"w/quib.big.yaml", 1},
                                               {"w/quib.changed.yaml", 1},
                                               {"w/quib.same.yaml", 1},
                                               {"w/sub/quib.deep.yaml", 1}}));
  // One HEAD blob is read. The unchanged files take "prev" from their working copy, quib.big.yaml
  // is above the limit in HEAD, and notes.md can hold no record. The key has no "w/" because
  // from_bytes is given the bare file name.
  EXPECT_EQ(blobs, (std::map<std::string, int>{{"quib.changed.yaml", 1}}));

  // What the counters skipped must still come out right: unchanged files have both sides although
  // one was read, and the large file loses its "prev" but keeps its "next".
  const struct {
    std::string path;
    codec::Json prev;
    codec::Json next;
  } rows[] = {
      {"w/quib.same.yaml", {{"text", "same"}}, {{"text", "same"}}},
      {"w/sub/quib.deep.yaml", {{"text", "deep"}}, {{"text", "deep"}}},
      {"w/quib.changed.yaml", {{"text", "old"}}, {{"text", "new"}}},
      {"w/quib.big.yaml", nullptr, {{"text", "small now"}}},
      {"w/notes.md", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto entry = find_entry(*status, row.path);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->prev, row.prev);
    EXPECT_EQ(entry->next, row.next);
  }
}

TEST(GitStatus, DetachedHeadAndAheadBehindAgainstABareOrigin) {
  TempDir temp;
  sh(temp.path(), "git init -q --bare -b main origin.git");
  make_repo(temp / "w", {{"a", "1"}});
  // The push has no -u, so no upstream is configured and the counts come from the origin branch of
  // the same name. "two" and "three" are committed after the push, hence 2 ahead. set-head creates
  // origin/HEAD, which must not be listed as a branch.
  sh(temp / "w", "git remote add origin ../origin.git && git push -q origin main && "
                 "git remote set-head origin main && echo 2 > a && git commit -qam two && "
                 "echo 3 > a && git commit -qam three");
  auto info = git_branch_info(temp / "w");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->origins, std::vector<std::string>{"origin"});
  EXPECT_EQ(info->local_branches, std::vector<std::string>{"main"});
  EXPECT_EQ(info->remote_branches, std::vector<std::string>{"origin/main"});  // no origin/HEAD
  EXPECT_EQ(info->ahead, 2u);
  EXPECT_EQ(info->behind, 0u);

  // Goes back to what origin has and adds one local commit, the first half of a divergence. The
  // clone below pushes the other half.
  sh(temp / "w", "git fetch -q origin && git reset -q --hard origin/main && echo x > b && "
                 "git add b && git commit -qm other");
  sh(temp / "clone", "git clone -q ../origin.git . && echo y > c && git add c && git commit -qm c && git push -q origin main");
  // The counts compare with the local copy of origin/main, so without this fetch the clone's
  // commit would be unknown here and "behind" would stay 0.
  sh(temp / "w", "git fetch -q origin");
  info = git_branch_info(temp / "w");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ahead, 1u);
  EXPECT_EQ(info->behind, 1u);

  // A detached HEAD has no branch to compare with, so both counts fall to 0 although the commit
  // itself is still one ahead and one behind.
  sh(temp / "w", "git checkout -q --detach HEAD");
  info = git_branch_info(temp / "w");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->head_ref, "HEAD");
  EXPECT_EQ(info->head_ref_shorthand, "HEAD");
  EXPECT_EQ(info->ahead, 0u);
  EXPECT_EQ(info->behind, 0u);
}

TEST(GitWorktreeStatus, ListsOnlyChangesUnderTheDirectoryWithModelIds) {
  TempDir temp;
  make_repo(temp.path(), {{"w/quib.rq_a.yaml", "a"}, {"w/quib.rq_b.yaml", "b"},
                          {"w/notes.md", "n"}, {"else/quib.e.yaml", "e"}});
  auto clean = git_worktree_status(temp / "w");
  ASSERT_TRUE(clean);
  // The entries are wrapped in GitWorktreeStatus to check the shape of the whole answer: a clean
  // directory gives an empty list, not null.
  EXPECT_EQ(codec::to_json_text(GitWorktreeStatus{*clean}), R"({"entries":[]})");

  fs::remove(temp / "w/quib.rq_a.yaml");
  write_file(temp / "w/quib.fl_1.yml", "new");
  write_file(temp / "w/notes.md", "changed");
  write_file(temp / "w/quib.rq_b.yaml", "b2");
  // This change lies outside w/ and must not show up below.
  write_file(temp / "else/quib.e.yaml", "e2");
  write_file(temp / "w/quib.st.json", "s");
  // The file is staged and then changed again, so it differs both between HEAD and index and
  // between index and disk. It must give one entry, staged, and still "untracked" because HEAD
  // does not have it.
  sh(temp.path(), "git add w/quib.st.json && echo more >> w/quib.st.json");
  auto entries = git_worktree_status(temp / "w");
  ASSERT_TRUE(entries) << entries.error().message();
  // Keyed by path, so the comparison does not depend on the order in which the entries are listed.
  std::map<std::string, std::string> seen;
  for (const auto& entry : *entries) {
    seen[entry.rela_path] = codec::to_json_text(entry);
  }
  // Keys in the order of the entry's table.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"w/notes.md", R"({"relaPath":"w/notes.md","modelId":null,"status":"modified","staged":false})"},
                      {"w/quib.fl_1.yml", R"({"relaPath":"w/quib.fl_1.yml","modelId":"fl_1","status":"untracked","staged":false})"},
                      {"w/quib.rq_a.yaml", R"({"relaPath":"w/quib.rq_a.yaml","modelId":"rq_a","status":"removed","staged":false})"},
                      {"w/quib.rq_b.yaml", R"({"relaPath":"w/quib.rq_b.yaml","modelId":"rq_b","status":"modified","staged":false})"},
                      {"w/quib.st.json", R"({"relaPath":"w/quib.st.json","modelId":"st","status":"untracked","staged":true})"},
                  }));
}

TEST(GitWorktreeStatus, ModelIdFromFileNames) {
  // The id is what stands between "quib." and a final .yaml, .yml or .json, with inner dots kept:
  // "quib.a.b.yaml" gives "a.b". Case matters on both ends, and the prefix must begin the file
  // name, not a directory's. "quib..yaml" has an empty id, which differs from having none, as
  // "quib.yaml" does.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"workspaces/quib.rq_abc.yaml", "rq_abc"}, {"quib.fl_1.yml", "fl_1"},
      {"quib.fl_1.json", "fl_1"},                {"quib.a.b.yaml", "a.b"},
      {"quib..yaml", ""},                        {"quib.yaml", std::nullopt},
      {"QUIB.rq_abc.yaml", std::nullopt},        {"quib.rq_abc.YAML", std::nullopt},
      {"notes.yaml", std::nullopt},              {"dir.quib.x/file", std::nullopt},
  };
  for (const auto& [path, id] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(model_id_from_path(path), id);
  }
}

TEST(GitWorktreeStatus, ConflictIgnoreQueryAndRepositoryPaths) {
  TempDir temp;
  make_repo(temp.path(), {{"quib.c.yaml", "base\n"}, {".gitignore", "*.log\n"}});
  // Both branches change the one line of the file, so the merge must conflict. git merge then
  // exits with an error, and "|| true" keeps that from failing the sh step.
  sh(temp.path(), "git checkout -q -b other && echo theirs > quib.c.yaml && git commit -qam t && "
                  "git checkout -q main && echo ours > quib.c.yaml && git commit -qam o && "
                  "(git merge -q other >/dev/null 2>&1 || true)");
  auto entries = git_worktree_status(temp.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].status, GitStatus::Conflict);
  // A conflict counts as staged, because it is recorded in the index.
  EXPECT_TRUE((*entries)[0].staged);

  // Neither path exists on disk; the answer comes from the ignore rules alone.
  EXPECT_EQ(git_is_path_ignored(temp.path(), "sub\\x.log"), true);
  EXPECT_EQ(git_is_path_ignored(temp.path(), "x.yaml"), false);

  auto paths = git_repo_paths(temp.path());
  ASSERT_TRUE(paths);
  // canonical() evens out spellings such as a trailing slash before the paths are compared.
  // git_dir and common_dir are the same here because this is the main worktree; they differ in a
  // linked one.
  EXPECT_EQ(fs::canonical(paths->workdir), temp.path());
  EXPECT_EQ(fs::canonical(paths->git_dir), temp / ".git");
  EXPECT_EQ(fs::canonical(paths->common_dir), temp / ".git");
  sh(temp.path(), "git init -q --bare bare.git");
  EXPECT_EQ(git_repo_paths(temp / "bare.git").error().message(),
            "Git error: Git repository does not have a worktree");
}

TEST(GitLog, HistoryNewestFirstWithUtcTimesAndPathFilter) {
  TempDir temp;
  // The comma operator runs the init first and then passes the path, so git_log sees a repository
  // without commits. That gives an empty list, not an error.
  EXPECT_EQ(git_log((sh(temp.path(), "git init -q -b main ."), temp.path()))->size(), 0u);
  // The commit dates are set 100 seconds apart, since two commits made within the same second
  // would leave "newest first" undecided. The first author date has an offset of +0500 to show
  // that it does not shift the result.
  sh(temp.path(), "echo a > a && git add a && GIT_AUTHOR_DATE='1700000000 +0500' "
                  "GIT_COMMITTER_DATE='1700000000 +0000' git commit -qm 'first line\n\nbody' && "
                  "echo b > b && git add b && GIT_COMMITTER_DATE='1700000100 +0000' git commit -qm second");
  auto log = git_log(temp.path());
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].message, "second\n");
  const auto& first = (*log)[1];
  // 1700000000 seconds is this time in UTC. Adding the author's five hours by mistake would give
  // 03:13:20 on the next day.
  EXPECT_EQ(first.when, "2023-11-14T22:13:20Z");
  EXPECT_EQ(first.message, "first line\n\nbody\n");
  EXPECT_EQ(first.oid.size(), 40u);
  EXPECT_EQ(codec::to_json_value(first).dump(),
            R"({"author":{"email":"tester@example.com","name":"Quib Tester"},"message":"first line\n\nbody\n","oid":")" +
                first.oid + R"(","when":"2023-11-14T22:13:20Z"})");

  auto for_a = git_log_for_file(temp.path(), "a");
  ASSERT_TRUE(for_a);
  ASSERT_EQ(for_a->size(), 1u);  // the root commit, compared with no tree
  EXPECT_EQ((*for_a)[0].oid, first.oid);
  // A path that no commit has touched gives an empty history, not an error.
  EXPECT_EQ(git_log_for_file(temp.path(), "never")->size(), 0u);

  // --orphan points HEAD at a branch with no commit while main still has two. The log must follow
  // HEAD and not fall back to other branches.
  sh(temp.path(), "git checkout -q -b empty-branch && git checkout -q --orphan unborn");
  EXPECT_EQ(git_log(temp.path())->size(), 0u);  // HEAD on a branch without commits
}

// A history whose oldest commits cannot be read (a shallow copy made by hand, a lost object)
// still lists every commit that can be, newest first.
TEST(GitLog, AMissingRootCommitLeavesTheCommitsBeforeIt) {
  TempDir temp;
  sh(temp.path(), "git init -q -b main . && "
                  "echo a > a && git add a && GIT_COMMITTER_DATE='1700000000 +0000' git commit -qm root && "
                  "echo b > b && git add b && GIT_COMMITTER_DATE='1700000100 +0000' git commit -qm second && "
                  "echo c > c && git add c && GIT_COMMITTER_DATE='1700000200 +0000' git commit -qm third");
  // rev-parse ends its output with a newline; the first 40 characters are the id.
  const std::string root = sh(temp.path(), "git rev-parse HEAD~2").substr(0, 40);
  // A loose object lies in a directory named by the first two digits of its id, in a file named by
  // the other 38.
  fs::remove(temp / (".git/objects/" + root.substr(0, 2) + "/" + root.substr(2)));

  auto log = git_log(temp.path());
  ASSERT_TRUE(log) << log.error().message();
  std::vector<std::string> messages;
  for (const auto& entry : *log) messages.push_back(entry.message.value_or("?"));
  // "second" is listed although its parent is the object that was removed; just the root is
  // missing.
  EXPECT_EQ(messages, (std::vector<std::string>{"third\n", "second\n"}));
  auto for_c = git_log_for_file(temp.path(), "c");
  ASSERT_TRUE(for_c);
  // "third" is found by comparing it with its parent "second". The walk then comes to the commit
  // whose parent is gone, and the result found so far must survive that.
  ASSERT_EQ(for_c->size(), 1u);
  EXPECT_EQ((*for_c)[0].message, "third\n");
}

TEST(GitLog, FileDiffsOfRootDeletingBinaryAndDirectoryCases) {
  TempDir temp;
  make_repo(temp.path(), {{"f.txt", "one\n"}, {"d/x", "x"}});
  const std::string root = sh(temp.path(), "git rev-parse HEAD").substr(0, 40);
  // The octal escapes reach printf through the shell's single quotes and write the bytes 0xFF and
  // 0x00. 0xFF cannot occur in UTF-8, so this file cannot be given as text.
  sh(temp.path(), "git rm -q f.txt && git commit -qm del && printf '\\377\\000' > bin && git add bin && git commit -qm bin");
  const std::string deleted = sh(temp.path(), "git rev-parse HEAD~1").substr(0, 40);
  const std::string binary = sh(temp.path(), "git rev-parse HEAD").substr(0, 40);

  auto at_root = git_file_diff_for_commit(temp.path(), root, "f.txt");
  ASSERT_TRUE(at_root) << at_root.error().message();
  // The root commit has no parent, so the original side is empty and the whole file counts as new.
  EXPECT_EQ(codec::to_json_value(*at_root).dump(), R"({"modified":"one\n","original":""})");
  auto at_delete = git_file_diff_for_commit(temp.path(), deleted, "f.txt");
  ASSERT_TRUE(at_delete);
  EXPECT_EQ(at_delete->original, "one\n");
  EXPECT_EQ(at_delete->modified, "");
  auto untouched = git_file_diff_for_commit(temp.path(), deleted, "d/x");
  ASSERT_TRUE(untouched);
  // A file the commit did not touch still gives its text, the same on both sides.
  EXPECT_EQ(untouched->original, untouched->modified);
  EXPECT_TRUE(git_file_diff_for_commit(temp.path(), binary, "bin").error().message().starts_with(
      "UTF8 error: "));
  // "d" is a directory in the commit, which is an error, unlike a path that is not there at all.
  EXPECT_TRUE(git_file_diff_for_commit(temp.path(), root, "d").error().message().starts_with(
      "Git error: "));
  EXPECT_TRUE(git_file_diff_for_commit(temp.path(), "xyz", "f.txt").error().message().starts_with(
      "Git error: "));
  // The path is looked up in the commit's tree and not on disk, so "../f.txt" simply names nothing
  // and gives an empty text.
  EXPECT_EQ(git_file_diff_for_commit(temp.path(), root, "../f.txt")->modified, "");
}

// Makes the zlib stream of a loose object from its "type size", NUL and body. compressBound gives
// the largest size the result can have, compress replaces it with the real one, and the string is
// cut to that.
std::string deflated(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(text.data()), text.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// libgit2 1.5 inflates a loose object cut short for ever; each damage is an error here instead.
TEST(GitLooseObjects, DamagedObjectsAreErrors) {
  TempDir temp;
  make_repo(temp.path(), {{"f", "text\n"}});
  const std::string oid = sh(temp.path(), "git rev-parse HEAD").substr(0, 40);
  const fs::path file = temp / (".git/objects/" + oid.substr(0, 2) + "/" + oid.substr(2));
  const std::string good = read_file(file);
  // The plain commit text, without the object header, so the rows below can put a wrong header in
  // front of a right body.
  const std::string body = sh(temp.path(), "git cat-file commit HEAD");
  const std::string size = std::to_string(body.size());
  struct Row {
    const char* name;
    std::string bytes;  // none: a FIFO
    const char* why;
  };
  // The sizes in the headers are derived from the real body, 10 too many and 5 too few. The NUL
  // after the header is built as std::string(1, '\0') because a "\0" literal would be added as an
  // empty string.
  const Row rows[] = {
      {"cut in half", good.substr(0, good.size() / 2), "the compressed data is cut short or damaged"},
      {"cut in its header", good.substr(0, 4), "the compressed data is cut short or damaged"},
      {"empty", "", "not zlib data"},
      {"not zlib data", "commit 4 body", "not zlib data"},
      {"shorter than its header says",
       deflated("commit " + std::to_string(body.size() + 10) + std::string(1, '\0') + body),
       "its size does not match its header"},
      {"longer than its header says",
       deflated("commit " + std::to_string(body.size() - 5) + std::string(1, '\0') + body),
       "its size does not match its header"},
      {"unknown type", deflated("kommit " + size + std::string(1, '\0') + body), "bad header"},
      {"no header", deflated(std::string(100, 'a')), "header too long"},
      {"a size past what the file holds", deflated("commit 99999999999" + std::string(1, '\0') + body),
       "its header claims more than the file can hold"},
      {"a FIFO", {}, "not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The old file has to go first: git leaves loose objects read-only, and mkfifo refuses a name
    // that exists.
    fs::remove(file);
    if (std::string(row.name) == "a FIFO") {
      // Opening a FIFO for reading waits for a writer, and none comes here, so the kind of file
      // has to be checked before it is read.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      write_file(file, row.bytes);
    }
    // HEAD's own commit is the damaged object, so the log meets it first and has no earlier entry
    // to give.
    auto log = git_log(temp.path());
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(),
              "Git error: loose object " + oid + " is corrupt: " + row.why + "; class=Odb (9)");
  }
  // The last row left a FIFO at this path. Writing into it without removing it would block, as
  // nothing reads from the other end.
  fs::remove(file);
  write_file(file, good);
  ASSERT_TRUE(git_log(temp.path())) << "the object reads again";

  // Every object cut short: what reads the repository fails at once, as git does.
  for (const auto& entry : fs::recursive_directory_iterator(temp / ".git/objects")) {
    if (entry.is_regular_file()) fs::resize_file(entry.path(), 10);
  }
  EXPECT_FALSE(git_status(temp.path(), fake_sync_reader()));
  EXPECT_FALSE(git_worktree_status(temp.path()));
  EXPECT_FALSE(git_log(temp.path()));
}

TEST(GitInit, NewNestedAndExistingRepositories) {
  TempDir temp;
  ASSERT_TRUE(git_init(temp / "a/b/c"));
  // The missing parent directories are created, and the branch is main without any configuration
  // that says so.
  EXPECT_EQ(read_file(temp / "a/b/c/.git/HEAD"), "ref: refs/heads/main\n");

  // Initialising again keeps the branch the repository is on, and its files.
  make_repo(temp / "r", {{"f", "1"}});
  // The branch is not main and f has an uncommitted change, so a second init that reset HEAD or
  // checked files out would be noticed.
  sh(temp / "r", "git checkout -q -b topic && echo 2 > f");
  ASSERT_TRUE(git_init(temp / "r"));
  EXPECT_EQ(read_file(temp / "r/.git/HEAD"), "ref: refs/heads/topic\n");
  EXPECT_EQ(read_file(temp / "r/f"), "2\n");

  // Below an existing worktree: a nested repository of its own.
  ASSERT_TRUE(git_init(temp / "r/inner"));
  // Without a .git of its own, inner would be resolved to the repository r above it, and the
  // worktree below would be r.
  auto paths = git_repo_paths(temp / "r/inner");
  ASSERT_TRUE(paths);
  EXPECT_EQ(fs::canonical(paths->workdir), temp / "r/inner");
}

TEST(GitRemotes, AddListAndRemove) {
  TempDir temp;
  // With no files make_repo stops after git init, so this repository has no commit; remotes need
  // none.
  make_repo(temp.path(), {});
  EXPECT_EQ(codec::to_json_value(*git_remotes(temp.path())).dump(), "[]");
  auto added = git_add_remote(temp.path(), "origin", "https://example.com/r.git");
  ASSERT_TRUE(added);
  EXPECT_EQ(codec::to_json_value(*added).dump(), R"({"name":"origin","url":"https://example.com/r.git"})");
  auto again = git_add_remote(temp.path(), "origin", "https://other.example/");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("Git error: ")) << again.error().message();
  auto listed = git_remotes(temp.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Still the first address: the refused second add must not have replaced it.
  EXPECT_EQ((*listed)[0].url, "https://example.com/r.git");
  ASSERT_TRUE(git_rm_remote(temp.path(), "origin"));
  // Removing the remote twice shows that the first removal took effect, and that a missing remote
  // is reported with libgit2's NotFound code.
  auto missing = git_rm_remote(temp.path(), "origin");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("code=NotFound (-3)"), std::string::npos)
      << missing.error().message();
}

// Shared by the staging and unstaging tests, which both expect an empty path to be refused with
// this text.
constexpr const char* kEmptyPathspec =
    "Git error: empty string is not a valid pathspec. please use . instead if you meant to match "
    "all paths";

TEST(GitStaging, AddUnstageAndRestore) {
  TempDir temp;
  // Unstaging before the first commit takes the entry out of the index.
  sh(temp / "empty", "git init -q -b main . && echo x > f && git add f");
  // There is no HEAD tree to take the old entry from, so unstaging has to remove the entry. The
  // file itself stays on disk and becomes untracked.
  ASSERT_TRUE(git_unstage(temp / "empty", {"f"}));
  EXPECT_EQ(sh(temp / "empty", "git status --porcelain"), "?? f\n");

  make_repo(temp / "r", {{"kept", "k\n"}, {"mod", "m\n"}, {".gitignore", "*.log\n"}});
  const fs::path r = temp / "r";
  write_file(r / "a.yaml", "a");
  write_file(r / "b.yaml", "b");
  write_file(r / "x.log", "ignored");
  ASSERT_TRUE(git_add(r, {"*.yaml"}));
  EXPECT_EQ(sh(r, "git status --porcelain"), "A  a.yaml\nA  b.yaml\n");
  // a.yaml is left staged on purpose: the restore below needs one new file that is staged and one
  // that is untracked.
  ASSERT_TRUE(git_unstage(r, {"b.yaml"}));
  EXPECT_EQ(sh(r, "git status --porcelain"), "A  a.yaml\n?? b.yaml\n");
  auto every = git_unstage(r, {""});  // not every path
  ASSERT_FALSE(every);
  EXPECT_EQ(every.error().message(), kEmptyPathspec);
  EXPECT_EQ(sh(r, "git status --porcelain"), "A  a.yaml\n?? b.yaml\n");

  // Restoring: a staged new file and an untracked one leave the disk; tracked files come back.
  write_file(r / "mod", "changed\n");
  // mod now has one change in the index and another on disk, and kept is missing from disk only.
  // Restoring must undo both layers, which the empty status at the end confirms.
  sh(r, "git add mod && echo again >> mod && rm kept");
  for (const char* path : {"a.yaml", "b.yaml", "mod", "kept"}) {
    ASSERT_TRUE(git_restore_files(r, path)) << path;
  }
  EXPECT_FALSE(fs::exists(r / "a.yaml"));
  EXPECT_FALSE(fs::exists(r / "b.yaml"));
  EXPECT_EQ(read_file(r / "mod"), "m\n");
  EXPECT_EQ(read_file(r / "kept"), "k\n");
  // x.log is still on disk, but it is ignored and so does not appear.
  EXPECT_EQ(sh(r, "git status --porcelain"), "");

  // Restoring writes and deletes files, so a path that could lead out of the worktree is refused:
  // a parent step at the start or in the middle, an absolute path, a drive prefix. A leading "./"
  // is refused as well.
  for (const char* bad : {"../x", "/etc/passwd", "./a", "a/../../b", "C:x"}) {
    auto refused = git_restore_files(r, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), std::string("Git error: Invalid restore path ") + bad);
  }
}

// Every kind of path staging takes, each in a fresh repository whose "t.log" is tracked although
// "*.log" is ignored.
TEST(GitStaging, AddEveryKindOfPath) {
  struct Row {
    const char* name;
    const char* change;
    std::vector<fs::path> paths;
    const char* status;
    const char* error = nullptr;  // the refusal, after the paths before the refused one are staged
  };
  const Row rows[] = {
      {"new file", "echo 1 > a.yaml", {"a.yaml"}, "A  a.yaml\n"},
      {"modified file", "echo 2 > mod", {"mod"}, "M  mod\n"},
      {"deleted file", "rm kept", {"kept"}, "D  kept\n"},
      {"ignored new file", "echo 1 > x.log", {"x.log"}, ""},
      {"ignored tracked file", "echo 2 > t.log", {"t.log"}, "M  t.log\n"},
      {"directory", "mkdir -p d/s && echo 1 > d/a && echo 2 > d/s/b && echo 3 > d/s/c.log", {"d"},
       "A  d/a\nA  d/s/b\n"},
      {"directory with a slash", "mkdir -p d/s && echo 1 > d/a && echo 2 > d/s/b", {"d/"}, "A  d/a\nA  d/s/b\n"},
      {"directory of ignored files", "mkdir e && echo 1 > e/x.log", {"e"}, ""},
      {"file turned directory", "rm mod && mkdir mod && echo 1 > mod/x", {"mod"}, "D  mod\nA  mod/x\n"},
      {"symbolic link", "ln -s kept link", {"link"}, "A  link\n"},
      {"pattern", "echo 1 > a.yaml && echo 2 > b.yaml && echo 3 > c.txt", {"*.yaml"},
       "A  a.yaml\nA  b.yaml\n?? c.txt\n"},
      {"brackets", "echo 1 > '[x].yaml' && echo 2 > x.yaml", {"[x].yaml"}, "A  [x].yaml\nA  x.yaml\n"},
      {"negation", "echo 1 > a.yaml", {"!a.yaml"}, "?? a.yaml\n"},
      // git takes "" for no path at all (libgit2 for every path): refused as git refuses it.
      {"empty path", "echo 1 > a.yaml && echo 2 > mod", {""}, " M mod\n?? a.yaml\n", kEmptyPathspec},
      {"empty path after a name", "echo 1 > a.yaml && echo 2 > mod", {"mod", "", "a.yaml"},
       "M  mod\n?? a.yaml\n", kEmptyPathspec},
      {"dot", "echo 1 > a.yaml && echo 2 > mod", {"."}, "A  a.yaml\nM  mod\n"},
      {"leading dot", "echo 1 > a.yaml", {"./a.yaml"}, "?? a.yaml\n"},
      {"spaces", "echo 1 > 'my file.yaml'", {"my file.yaml"}, "A  \"my file.yaml\"\n"},
      {"other case", "echo 2 > mod", {"MOD"}, " M mod\n"},
      {"missing path", "true", {"nope", "kept/x"}, ""},
      {"unchanged file", "true", {"kept"}, ""},
      {"nothing", "echo 1 > a.yaml", {}, "?? a.yaml\n"},
      {"several kinds at once",
       "echo 1 > a.yaml && echo 2 > mod && rm kept && echo 1 > x.log && mkdir d && echo 1 > d/a",
       {"mod", "a.yaml", "x.log", "kept", "d", "a.yaml"}, "A  a.yaml\nA  d/a\nD  kept\nM  mod\n"},
      {"names and a pattern", "echo 1 > a.yaml && echo 2 > mod && echo 3 > b.txt && echo 4 > c",
       {"mod", "*.yaml", "c"}, "A  a.yaml\nA  c\nM  mod\n?? b.txt\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop, so each row starts from a new repository and the old one is
    // deleted.
    TempDir temp;
    make_repo(temp.path(), {{"kept", "k\n"}, {"mod", "m\n"}, {".gitignore", "*.log\n"}});
    // t.log needs -f because .gitignore covers it. It is committed before the row's change runs,
    // so that change is the only thing left to stage.
    sh(temp.path(), "echo t > t.log && git add -f t.log && git commit -qm log && " +
                        std::string(row.change));
    auto added = git_add(temp.path(), row.paths);
    if (row.error != nullptr) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message(), row.error);
    } else {
      ASSERT_TRUE(added) << added.error().message();
    }
    // Checked for refused rows too, since what was staged before the refusal has to be in the
    // index.
    EXPECT_EQ(sh(temp.path(), "git status --porcelain"), row.status);
  }
}

// git trusts an entry stamped before its index file's second. A file rewritten, same size, within
// the second its entry was stamped and the index written must still show as changed once staging
// has written the index again, later (the times are set: ctime is left out of the comparison).
TEST(GitStaging, ASameSizeRewriteWithinTheEntrysSecondStaysChanged) {
  TempDir temp;
  // "m" and "2" give files of equal size, and the times .1, .3 and .5 share one second, so neither
  // size nor whole seconds reveal the rewrite. What makes git compare the contents is that the
  // index file was written in that same second.
  sh(temp.path(), "git init -q -b main . && git config core.trustctime false && echo m > mod && "
                  "touch -d 2020-01-01T00:00:00.1 mod && git add mod && git commit -qm first && "
                  "echo 2 > mod && touch -d 2020-01-01T00:00:00.5 mod && "
                  "touch -d 2020-01-01T00:00:00.3 .git/index && echo n > new");
  // Staging another file writes the index with the present time, which removes that hint. mod must
  // be reported as modified all the same.
  auto added = git_add(temp.path(), {"new"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(sh(temp.path(), "git status --porcelain"), " M mod\nA  new\n");
  // Unstaging writes the index once more and has to keep the change visible too.
  ASSERT_TRUE(git_unstage(temp.path(), {"new"}));
  EXPECT_EQ(sh(temp.path(), "git status --porcelain"), " M mod\n?? new\n");
}

// Every kind of path unstaging takes, each in a fresh repository with staged changes of every
// kind; the index entries go back to HEAD's.
TEST(GitStaging, UnstageEveryKindOfPath) {
  struct Row {
    const char* name;
    std::vector<fs::path> paths;
    const char* status;
    const char* error = nullptr;  // the refusal, after the paths before the refused one are unstaged
  };
  // Staged: a new file, a modification, a deletion, a new directory, a file turned directory.
  constexpr const char* kAllStaged = "A  a.yaml\nA  d/a\nA  d/s/b\nM  kept\nD  mod\nA  mod/x\nD  old\n";
  const Row rows[] = {
      {"new file", {"a.yaml"}, "A  d/a\nA  d/s/b\nM  kept\nD  mod\nA  mod/x\nD  old\n?? a.yaml\n"},
      {"modified file", {"kept"}, "A  a.yaml\nA  d/a\nA  d/s/b\n M kept\nD  mod\nA  mod/x\nD  old\n"},
      {"deleted file", {"old"}, "A  a.yaml\nA  d/a\nA  d/s/b\nM  kept\nD  mod\nA  mod/x\n D old\n"},
      {"directory", {"d"}, "A  a.yaml\nM  kept\nD  mod\nA  mod/x\nD  old\n?? d/\n"},
      // git shows no untracked file below a path the index holds as a file.
      {"file turned directory", {"mod"}, "A  a.yaml\nA  d/a\nA  d/s/b\nM  kept\n D mod\nD  old\n"},
      {"pattern", {"*.yaml"}, "A  d/a\nA  d/s/b\nM  kept\nD  mod\nA  mod/x\nD  old\n?? a.yaml\n"},
      {"names and a pattern", {"kept", "d/*"}, "A  a.yaml\n M kept\nD  mod\nA  mod/x\nD  old\n?? d/\n"},
      {"missing path", {"nope", "d/nope"}, kAllStaged},
      {"nothing", {}, kAllStaged},
      {"empty path after a name", {"a.yaml", "", "kept"},
       "A  d/a\nA  d/s/b\nM  kept\nD  mod\nA  mod/x\nD  old\n?? a.yaml\n", kEmptyPathspec},
      {"every kind at once", {"a.yaml", "kept", "old", "d", "mod", "a.yaml"},
       " M kept\n D mod\n D old\n?? a.yaml\n?? d/\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir temp;
    make_repo(temp.path(), {{"kept", "k\n"}, {"mod", "m\n"}, {"old", "o\n"}});
    sh(temp.path(), "echo 1 > a.yaml && mkdir -p d/s && echo 2 > d/a && echo 3 > d/s/b && "
                    "echo 4 >> kept && rm mod old && mkdir mod && echo 5 > mod/x && git add -A");
    // Confirms the starting point first, so that a difference further down can be blamed on
    // git_unstage.
    ASSERT_EQ(sh(temp.path(), "git status --porcelain"), kAllStaged);
    auto unstaged = git_unstage(temp.path(), row.paths);
    if (row.error != nullptr) {
      ASSERT_FALSE(unstaged);
      EXPECT_EQ(unstaged.error().message(), row.error);
    } else {
      ASSERT_TRUE(unstaged) << unstaged.error().message();
    }
    EXPECT_EQ(sh(temp.path(), "git status --porcelain"), row.status);
  }
}

// Before the first commit every named entry leaves the index, those of a directory too.
TEST(GitStaging, UnstageBeforeTheFirstCommit) {
  TempDir temp;
  sh(temp.path(), "git init -q -b main . && echo 1 > a && mkdir d && echo 2 > d/b && echo 3 > c && git add -A");
  // "d" is not an entry itself, as the index holds only d/b; c is not named and has to stay
  // staged.
  ASSERT_TRUE(git_unstage(temp.path(), {"a", "d"}));
  EXPECT_EQ(sh(temp.path(), "git status --porcelain"), "A  c\n?? a\n?? d/\n");
}

// An operation given up on (its waiter's limit ran out) writes nothing: the index file is the one
// it found, byte for byte.
TEST(GitStaging, GivenUpStagingLeavesTheIndexAsItWas) {
  TempDir temp;
  make_repo(temp.path(), {{"kept", "k\n"}});
  // Leaves work for both calls: a is staged and could be unstaged, b is new and kept is modified,
  // so both could be added.
  sh(temp.path(), "echo 1 > a && echo 2 > b && git add a && echo 3 >> kept");
  const std::string before = read_file(temp / ".git/index");
  std::stop_source stop;
  // The stop is requested before the calls start, so the outcome does not depend on timing.
  stop.request_stop();
  auto unstaged = git_unstage(temp.path(), {"a"}, stop.get_token());
  ASSERT_FALSE(unstaged);
  EXPECT_EQ(unstaged.error().message(), "Git error: The operation was given up; the index is unchanged");
  auto added = git_add(temp.path(), {"b", "kept"}, stop.get_token());
  ASSERT_FALSE(added);
  // Compared before git status runs, because git status may refresh the index file and write it
  // again.
  EXPECT_EQ(read_file(temp / ".git/index"), before);
  EXPECT_EQ(sh(temp.path(), "git status --porcelain"), "A  a\n M kept\n?? b\n");
}

TEST(GitStaging, RestoreFromACommit) {
  TempDir temp;
  make_repo(temp.path(), {{"f", "v1\n"}});
  const std::string first = sh(temp.path(), "git rev-parse HEAD").substr(0, 40);
  sh(temp.path(), "echo v2 > f && echo n > new && git add -A && git commit -qm two");
  ASSERT_TRUE(git_restore_file_from_commit(temp.path(), first, "f"));
  EXPECT_EQ(read_file(temp / "f"), "v1\n");
  // The old text goes to the index as well as to the disk. HEAD has v2, so the restored v1 shows
  // as a staged change.
  EXPECT_EQ(sh(temp.path(), "git status --porcelain"), "M  f\n");
  // A file the commit does not have is deleted from disk; its index entry stays.
  ASSERT_TRUE(git_restore_file_from_commit(temp.path(), first, "new"));
  EXPECT_FALSE(fs::exists(temp / "new"));
  EXPECT_EQ(sh(temp.path(), "git status --porcelain"), "M  f\n D new\n");
  // An id that is not hexadecimal fails with an error, and so does a path that leaves the
  // worktree, even when the commit is valid.
  auto bad = git_restore_file_from_commit(temp.path(), "not-hex", "f");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Git error: "));
  EXPECT_EQ(git_restore_file_from_commit(temp.path(), first, "../x").error().message(),
            "Git error: Invalid restore path ../x");
}

}  // namespace
}  // namespace quib::git
