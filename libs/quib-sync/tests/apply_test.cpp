// Applying sync operations: names that would leave the sync directory are refused before any
// file is touched, a database failure leaves no record, state or change behind, a failure part
// way says what was done, and a file is at every moment the old or the new one, through a kill
// in the middle of writing and a full disk; what a kill leaves goes with the next apply, and
// only that.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/sync/log.hpp"
#include "sync_db_fixture.hpp"

namespace quib::sync {
namespace {

using test_support::slurp;
using test_support::spill;

class ApplyTest : public test_support::SyncDbTest {
 protected:
  // Every fsCreate of the fixtures applied; the mirror is then in step.
  void mirror() {
    seed_every_kind();
    ASSERT_TRUE(apply(ops()));
    ASSERT_TRUE(ops().empty());
  }
  std::vector<std::string> directory_names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ApplyTest, NamesThatLeaveTheSyncDirectoryAreRefusedBeforeAnythingIsTouched) {
  mirror();
  const auto before = directory_names(dir_);
  const SyncModel folder = test_support::every_kind()[2];
  models::SyncState forged = state_of("fl_1");
  struct Row {
    std::string name;
    SyncOp op;
    std::string message;
  };
  auto with_rel = [&](std::string rel) {
    models::SyncState s = forged;
    s.rel_path = std::move(rel);
    return s;
  };
  auto other_dir = forged;
  other_dir.sync_dir = (root_ / "elsewhere").string();
  SyncModel bad_id = folder;
  std::get<models::Folder>(bad_id.record).id = "../../evil";
  const Row rows[] = {
      {"relPath ../x", SyncOpFsUpdate{folder, with_rel("../x")},
       "Invalid sync file: ../x: the path does not name a file directly in the sync directory"},
      {"absolute relPath", SyncOpFsUpdate{folder, with_rel("/tmp/x")}, "Invalid sync file: /tmp/x"},
      {"nested relPath", SyncOpFsDelete{with_rel("sub/x.yaml"), FsCandidate{folder, "x", "c"}},
       "Invalid sync file: sub/x.yaml"},
      {"state of another directory", SyncOpFsUpdate{folder, other_dir},
       "Invalid sync file: " + other_dir.sync_dir + "/quib.fl_1.yaml: the sync state belongs to "
       "another sync directory"},
      {"record id with separators", SyncOpFsCreate{bad_id},
       "Invalid sync file: ../../evil: the record id cannot name a file in the sync directory"},
      {"file candidate outside", SyncOpDbCreate{FsCandidate{folder, "../../etc/passwd", "c"}},
       "Invalid sync file: ../../etc/passwd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A harmless operation first: nothing of it may happen either.
    const std::vector<SyncOp> ops = {SyncOpFsCreate{test_support::every_kind()[5]}, row.op};
    spill(dir_ / "quib.wr_1.yaml", "untouched");
    auto applied = apply(ops);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message().starts_with(row.message)) << applied.error().message();
    EXPECT_EQ(slurp(dir_ / "quib.wr_1.yaml"), "untouched");
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));
  EXPECT_EQ(directory_names(dir_), before);
}

// An operation of another workspace is skipped without a word; a file already gone is what
// fsDelete wanted and does not strand the operations after it.
TEST_F(ApplyTest, SkippedOperationsAndFilesAlreadyGone) {
  mirror();
  models::SyncState state = state_of("rq_1");
  models::SyncState foreign = state;
  foreign.workspace_id = "wk_other";
  std::filesystem::remove(dir_ / "quib.rq_1.yaml");
  const SyncModel folder = test_support::every_kind()[2];
  auto applied = apply({SyncOpFsDelete{foreign, FsCandidate{folder, "quib.fl_1.yaml", "c"}},
                        SyncOpFsDelete{state, FsCandidate{folder, "quib.rq_1.yaml", "c"}},
                        SyncOpIgnorePrivate{folder}});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "quib.fl_1.yaml"));
  EXPECT_EQ(states().size(), 5u);
  // An empty list changes nothing.
  ASSERT_TRUE(apply({}));
  EXPECT_EQ(states().size(), 5u);
}

TEST_F(ApplyTest, ADatabaseFailureRollsBackWithNoChangeEvents) {
  seed_every_kind();
  exec("CREATE TRIGGER refuse_states BEFORE INSERT ON sync_states "
       "BEGIN SELECT RAISE(ABORT, 'no states today'); END");
  models::Folder new_folder;
  new_folder.model = "folder";
  new_folder.id = "fl_new";
  new_folder.workspace_id = "wk_AbCdEfGhJk";
  std::vector<SyncOp> ops = this->ops();
  ops.push_back(SyncOpDbCreate{FsCandidate{SyncModel{new_folder}, "quib.fl_new.yaml", "c"}});
  auto applied = apply(ops);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message().find("no states today"), std::string::npos)
      << applied.error().message();
  // The files stay as written; no record, state or change event came of it.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "quib.fl_1.yaml"));
  EXPECT_TRUE(states().empty());
  auto reader = qm().connect();
  EXPECT_FALSE(models::get_folder(*reader, "fl_new"));
  EXPECT_TRUE(dbs_->change_rx->drain().empty());
  // Once the database takes writes again the same operations complete the mirror.
  exec("DROP TRIGGER refuse_states");
  ASSERT_TRUE(apply(this->ops()));
  EXPECT_TRUE(this->ops().empty());
}

TEST_F(ApplyTest, WorkspaceRecordsNoteTheirSyncDirectory) {
  seed_every_kind();
  ASSERT_TRUE(apply(ops()));
  // A workspace coming back from its file is upserted and its meta names the directory.
  const SyncModel workspace = test_support::every_kind()[0];
  auto state = state_of("wk_AbCdEfGhJk");
  ASSERT_TRUE(apply({SyncOpDbUpdate{state, FsCandidate{workspace, "quib.wk_AbCdEfGhJk.yaml", "c"}}}));
  auto reader = qm().connect();
  auto meta = models::get_workspace_meta(*reader, "wk_AbCdEfGhJk");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->setting_sync_dir, dir_.string());
}

// The folder "fl_0" that the fixtures' folder names was never stored; another workspace then
// stores a folder of that id. Our folder's file applies again as it is (the folder stays missing
// to it), while a new file putting a request under their folder is left out and named: the
// rest of the apply, an unrelated edit among it, is stored all the same, and the file left out
// is offered again by the next sync.
TEST_F(ApplyTest, AFileUnderAnotherWorkspacesFolderIsNamedAndTheRestIsStored) {
  mirror();
  models::Workspace other;
  other.id = "wk_other";
  seed(other);
  models::Folder theirs;
  theirs.id = "fl_0";
  theirs.workspace_id = "wk_other";
  seed(theirs);
  const auto kinds = test_support::every_kind();
  const auto edited = [&](std::size_t kind, std::string name) {
    SyncModel model = kinds[kind];
    std::visit([&](auto& r) { r.name = std::move(name); }, model.record);
    return model;
  };

  // Ours named it first: our folder and an unrelated request edited, both stored.
  auto applied = apply({SyncOpDbUpdate{state_of("fl_1"), FsCandidate{edited(2, "Ours still"), "quib.fl_1.yaml", "c1"}},
                        SyncOpDbUpdate{state_of("rq_1"), FsCandidate{edited(3, "Edited"), "quib.rq_1.yaml", "c2"}}});
  ASSERT_TRUE(applied) << applied.error().message();
  auto reader = qm().connect();
  EXPECT_EQ(models::get_folder(*reader, "fl_1")->name, "Ours still");
  EXPECT_EQ(models::get_http_request(*reader, "rq_1")->name, "Edited");
  EXPECT_EQ(state_of("fl_1").checksum, "c1");

  // Theirs first: a new request of ours under it is refused, the edit beside it is not.
  models::HttpRequest placed = std::get<models::HttpRequest>(kinds[3].record);
  placed.id = "rq_placed";
  placed.folder_id = "fl_0";
  applied = apply({SyncOpDbCreate{FsCandidate{SyncModel{placed}, "quib.rq_placed.yaml", "c3"}},
                   SyncOpDbUpdate{state_of("rq_1"), FsCandidate{edited(3, "Edited again"), "quib.rq_1.yaml", "c4"}}});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, std::vector<std::string>{
                          "Left out sync file quib.rq_placed.yaml: Folder fl_0 is not in the workspace wk_AbCdEfGhJk"});
  EXPECT_EQ(models::get_http_request(*reader, "rq_placed").error().kind(), models::ModelErrorKind::ModelNotFound);
  EXPECT_EQ(models::get_http_request(*reader, "rq_1")->name, "Edited again");
  EXPECT_EQ(state_of("rq_1").checksum, "c4");
  for (const auto& state : states()) EXPECT_NE(state.model_id, "rq_placed");
}

// Another workspace's records, named by files and operations of ours: whatever workspace they say,
// the apply writes none of their rows (a folder or environment would keep its workspace and take
// our fields, a request would move to us), names the file, and stores the rest.
TEST_F(ApplyTest, RecordsOfAnotherWorkspaceAreNeverWritten) {
  mirror();
  models::Workspace other;
  other.id = "wk_other";
  other.name = "Theirs";
  other = seed(other);
  const auto theirs = [&]<class T>(T record, std::string id) {
    record.id = std::move(id);
    record.workspace_id = "wk_other";
    record.name = "Theirs";
    return seed(std::move(record));
  };
  const models::Folder folder = theirs(models::Folder{}, "fl_theirs");
  const models::HttpRequest request = theirs(models::HttpRequest{}, "rq_theirs");
  models::Environment plain;
  plain.parent_model = "environment";
  const models::Environment environment = theirs(plain, "ev_theirs");

  const auto row_text = [](const auto& found) { return found ? codec::to_debug(*found) : found.error().message(); };
  const auto kinds = test_support::every_kind();
  // Their record as a file of ours would hold it, under `workspace`.
  const auto as_file = [&](auto record, std::string workspace) {
    record.workspace_id = std::move(workspace);
    record.name = "Ours now";
    if constexpr (requires { record.folder_id; }) record.folder_id = std::nullopt;
    return SyncModel{record};
  };
  // A state of ours naming their record, as only a forged operation brings.
  const auto our_state_of = [&](const std::string& id) {
    models::SyncState s = state_of("fl_1");
    s.id.clear();
    s.model_id = id;
    s.rel_path = "quib." + id + ".yaml";
    return s;
  };
  models::Workspace renamed = other;
  renamed.name = "Ours now";
  const auto candidate = [](SyncModel model) {
    const std::string rel = "quib." + model.id() + ".yaml";
    return FsCandidate{std::move(model), rel, "c"};
  };

  // The file a calculation of ours finds: their folder's id, our workspace.
  test_support::spill(dir_ / "quib.fl_theirs.yaml",
                      sync_model_to_file_bytes(as_file(folder, "wk_AbCdEfGhJk"), "quib.fl_theirs.yaml")->bytes);
  auto found = ops();
  ASSERT_EQ(test_support::shown(found), std::vector<std::string>{"db_create(fl_theirs)"});
  std::filesystem::remove(dir_ / "quib.fl_theirs.yaml");

  struct Row {
    std::string name;
    SyncOp op;
    std::string refusal;  // empty: the operation is skipped as another workspace's
  };
  const Row rows[] = {
      {"folder found by the calculation", found[0],
       "quib.fl_theirs.yaml: Folder fl_theirs is not in the workspace wk_AbCdEfGhJk"},
      {"folder saying their workspace", SyncOpDbCreate{candidate(as_file(folder, "wk_other"))}, ""},
      {"folder saying their workspace, our state",
       SyncOpDbUpdate{our_state_of("fl_theirs"), candidate(as_file(folder, "wk_other"))},
       "quib.fl_theirs.yaml: Folder fl_theirs is not in the workspace wk_AbCdEfGhJk"},
      {"request", SyncOpDbCreate{candidate(as_file(request, "wk_AbCdEfGhJk"))},
       "quib.rq_theirs.yaml: HTTP request rq_theirs is not in the workspace wk_AbCdEfGhJk"},
      {"environment", SyncOpDbCreate{candidate(as_file(environment, "wk_AbCdEfGhJk"))},
       "quib.ev_theirs.yaml: Environment ev_theirs is not in the workspace wk_AbCdEfGhJk"},
      {"their workspace, our state", SyncOpDbUpdate{our_state_of("wk_other"), candidate(SyncModel{renamed})},
       "quib.wk_other.yaml: Workspace wk_other is not in the workspace wk_AbCdEfGhJk"},
      {"folder deleted", SyncOpDbDelete{as_file(folder, "wk_AbCdEfGhJk"), our_state_of("fl_theirs")},
       "quib.fl_theirs.yaml: Folder fl_theirs is not in the workspace wk_AbCdEfGhJk"},
  };
  int edit = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncModel ours = kinds[3];
    const std::string name = "Edit " + std::to_string(++edit);
    std::get<models::HttpRequest>(ours.record).name = name;
    auto applied = apply({row.op, SyncOpDbUpdate{state_of("rq_1"), FsCandidate{ours, "quib.rq_1.yaml", name}}});
    ASSERT_TRUE(applied) << applied.error().message();
    if (row.refusal.empty()) {
      EXPECT_TRUE(applied->empty());
    } else {
      EXPECT_EQ(*applied, std::vector<std::string>{"Left out sync file " + row.refusal});
    }
    auto reader = qm().connect();
    EXPECT_EQ(row_text(models::get_workspace(*reader, "wk_other")), codec::to_debug(other));
    EXPECT_EQ(row_text(models::get_folder(*reader, "fl_theirs")), codec::to_debug(folder));
    EXPECT_EQ(row_text(models::get_http_request(*reader, "rq_theirs")), codec::to_debug(request));
    EXPECT_EQ(row_text(models::get_environment(*reader, "ev_theirs")), codec::to_debug(environment));
    EXPECT_EQ(models::get_http_request(*reader, "rq_1")->name, name);
    EXPECT_EQ(state_of("rq_1").checksum, name);
    for (const auto& state : states()) EXPECT_FALSE(state.model_id.ends_with("theirs")) << state.model_id;
  }
}

TEST_F(ApplyTest, AFailurePartWaySaysWhatWasDone) {
  seed_every_kind();
  // The environment's file name is taken by a directory, so its rename fails.
  std::filesystem::create_directory(dir_ / "quib.ev_AbCdEfGhJk.yaml");
  const auto kinds = test_support::every_kind();
  auto applied = apply({SyncOpFsCreate{kinds[2]}, SyncOpFsCreate{kinds[3]}, SyncOpFsCreate{kinds[1]},
                        SyncOpFsCreate{kinds[4]}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "I/o error: Is a directory; the sync had already written quib.fl_1.yaml, "
            "quib.rq_1.yaml");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quib.gr_1.yaml"));
  EXPECT_TRUE(states().empty());
  // No temporary file is left behind.
  for (const auto& name : directory_names(dir_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST(AtomicWrite, TemporaryNamesAndAttributes) {
  const auto dir = test_support::make_temp_dir();
  const auto first = next_temporary_path(dir / "quib.x.yaml");
  const auto second = next_temporary_path(dir / "quib.x.yaml");
  const std::string prefix = ".quib.x.yaml." + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first.filename().native().starts_with(prefix)) << first;
  EXPECT_TRUE(first.filename().native().ends_with(".tmp"));
  const auto n = std::stoull(first.filename().native().substr(prefix.size()));
  EXPECT_EQ(second.filename().native(), prefix + std::to_string(n + 1) + ".tmp");
  EXPECT_EQ(first.parent_path(), dir);

  // Replacing keeps the target's permissions; a read-only target is refused.
  const auto target = dir / "quib.x.yaml";
  spill(target, "old");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(atomic_write(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (::geteuid() != 0) {
    ::chmod(target.c_str(), 0440);
    auto refused = atomic_write(target, "newer");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::permission_denied);
    EXPECT_EQ(slurp(target), "new");
  }
  // A link in the target's place is replaced, not followed.
  spill(dir / "elsewhere", "keep");
  std::filesystem::remove(target);
  std::filesystem::create_symlink(dir / "elsewhere", target);
  ASSERT_TRUE(atomic_write(target, "through"));
  EXPECT_EQ(slurp(dir / "elsewhere"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  std::filesystem::remove_all(dir);
}

// A writer killed at any moment leaves the old file or the new one, never a mixture or a cut.
TEST(AtomicWrite, AKillDuringWritesLeavesTheOldOrTheNewFile) {
  const auto dir = test_support::make_temp_dir();
  const auto target = dir / "quib.big.yaml";
  constexpr std::size_t kSize = 4 << 20;
  spill(target, std::string(kSize, 'a'));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string a(kSize, 'a');
      const std::string b(kSize / 2, 'b');
      for (int i = 0;; ++i) {
        if (!atomic_write(target, i % 2 ? a : b)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    const std::string now = slurp(target);
    const bool old_or_new = now == std::string(kSize, 'a') || now == std::string(kSize / 2, 'b');
    ASSERT_TRUE(old_or_new) << "round " << round << ": " << now.size() << " bytes";
  }
  // What a kill leaves is a temporary file, which no calculation takes for a sync file.
  auto files = read_sync_dir(dir, {}, MissingDirectory::Fail);
  ASSERT_TRUE(files);
  std::filesystem::remove_all(dir);
}

// The pid of a process that has ended and been reaped: nothing runs under it now.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The names in `dir` of temporary files of ours.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (files::parse_temporary_name(e.path().filename().native())) out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void backdate(const std::filesystem::path& path, std::chrono::minutes by) {
  const timespec then{::time(nullptr) - std::chrono::seconds(by).count(), 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(AtomicWrite, TemporaryNamesAreReadBackExactly) {
  using files::TemporaryName;
  struct Row {
    std::string name;
    std::optional<TemporaryName> parsed;
  };
  const Row rows[] = {
      {".quib.rq_1.yaml.4242-0.tmp", TemporaryName{"quib.rq_1.yaml", 4242}},
      {".a.b.c.1-18446744073709551615.tmp", TemporaryName{"a.b.c", 1}},
      {"..hidden.7-3.tmp", TemporaryName{".hidden", 7}},
      // Close, but not of our making.
      {".quib.rq_1.yaml.tmp", std::nullopt},
      {"quib.rq_1.yaml.4242-0.tmp", std::nullopt},
      {".quib.rq_1.yaml.4242-0.tmp.swp", std::nullopt},
      {".quib.rq_1.yaml.4242_0.tmp", std::nullopt},
      {".quib.rq_1.yaml.4242-.tmp", std::nullopt},
      {".quib.rq_1.yaml.-0.tmp", std::nullopt},
      {".quib.rq_1.yaml.04242-0.tmp", std::nullopt},
      {".quib.rq_1.yaml.4242-01.tmp", std::nullopt},
      {".quib.rq_1.yaml.+4242-0.tmp", std::nullopt},
      {".quib.rq_1.yaml.4242-1-2.tmp", std::nullopt},
      {".quib.rq_1.yaml.0-0.tmp", std::nullopt},
      {".quib.rq_1.yaml.99999999999-0.tmp", std::nullopt},
      {".quib.rq_1.yaml.4242-18446744073709551616.tmp", std::nullopt},
      {"..4242-0.tmp", std::nullopt},
      {".4242-0.tmp", std::nullopt},
      {".tmp", std::nullopt},
      {"..tmp", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(files::parse_temporary_name(row.name), row.parsed);
  }
  const auto made = next_temporary_path("/d/quib.x.yaml").filename().native();
  EXPECT_EQ(files::parse_temporary_name(made), (TemporaryName{"quib.x.yaml", ::getpid()}));
}

// Only temporary files of ours whose writer is gone are removed: the writer's process has ended,
// or the file is so old that its pid must belong to another process by now.
TEST(AtomicWrite, OnlyLeftoversOfWritersGoneAreRemoved) {
  const auto dir = test_support::make_temp_dir();
  const std::string gone = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    for (;;) ::pause();
  }
  const std::string alive = std::to_string(running);
  struct Row {
    std::string name;
    bool old;
    bool removed;
  };
  const Row rows[] = {
      {".quib.a.yaml." + gone + "-0.tmp", false, true},
      {".quib.b.yaml." + self + "-3.tmp", false, false},
      {".quib.c.yaml." + alive + "-0.tmp", false, false},
      {".quib.d.yaml." + alive + "-1.tmp", true, true},
      {".quib.e.yaml." + gone + "-4.tmp", true, true},
      {".quib.f.yaml.tmp", true, false},
      {"quib.g.yaml." + gone + "-0.tmp", true, false},
      {".quib.h.yaml." + gone + "-0.tmp.swp", true, false},
      {".quib.i.yaml.0" + gone + "-0.tmp", true, false},
      {"quib.j.yaml", true, false},
  };
  for (const Row& row : rows) {
    spill(dir / row.name, "x");
    if (row.old) backdate(dir / row.name, files::kAbandonedAfter + std::chrono::minutes(1));
  }
  // A name of ours on what is not a regular file is not ours either.
  std::filesystem::create_directory(dir / (".quib.k.yaml." + gone + "-0.tmp"));
  std::filesystem::create_symlink(dir / "quib.j.yaml", dir / (".quib.l.yaml." + gone + "-0.tmp"));

  auto removed = files::remove_leftover_temporaries(dir);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ASSERT_TRUE(removed) << removed.error().message();
  std::sort(removed->begin(), removed->end());
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    if (row.removed) expected.push_back(row.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*removed, expected);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(std::filesystem::exists(dir / row.name), !row.removed);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / (".quib.k.yaml." + gone + "-0.tmp")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / (".quib.l.yaml." + gone + "-0.tmp")));

  auto missing = files::remove_leftover_temporaries(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  std::filesystem::remove_all(dir);
}

// An apply killed in the middle of its writes leaves every file whole and at most temporary
// files, which the calculation never counts and the next apply removes.
TEST_F(ApplyTest, TheApplyAfterAKilledOneRemovesWhatTheKillLeft) {
  seed_every_kind();
  models::HttpRequest big = std::get<models::HttpRequest>(test_support::every_kind()[3].record);
  for (int i = 0; i < 4; ++i) {
    big.id = "rq_big" + std::to_string(i);
    big.description = std::string(1 << 20, static_cast<char>('a' + i));
    seed(big);
  }
  const std::vector<SyncOp> creates = ops();
  std::map<std::string, std::string> expected;  // each file's whole bytes
  for (const auto& op : creates) {
    const auto& model = std::get<SyncOpFsCreate>(op).model;
    const std::string name = "quib." + model.id() + ".yaml";
    auto file = sync_model_to_file_bytes(model, name);
    ASSERT_TRUE(file);
    expected.emplace(name, std::move(file->bytes));
  }
  ASSERT_EQ(expected.size(), 10u);
  const auto check_files_whole = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      if (files::parse_temporary_name(name)) continue;
      ASSERT_TRUE(expected.contains(name)) << name;
      ASSERT_TRUE(slurp(e.path()) == expected.at(name)) << name << " is not whole";
    }
  };

  // Kills at different moments until one leaves a temporary file behind.
  int round = 0;
  for (; round < 200 && leftovers(dir_).empty(); ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sync_log("sync").set_level(spdlog::level::off);
      for (;;) {
        if (!apply_sync_ops("wk_AbCdEfGhJk", dir_, creates)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + 3 * (round % 10)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the apply failed on its own";
    ASSERT_NO_FATAL_FAILURE(check_files_whole());
  }
  const auto left = leftovers(dir_);
  ASSERT_FALSE(left.empty()) << "no kill in " << round << " rounds left a temporary file";

  auto files = read_sync_dir(dir_, {}, MissingDirectory::Fail);
  ASSERT_TRUE(files) << files.error().message();
  for (const auto& file : *files) EXPECT_FALSE(files::parse_temporary_name(file.rel_path.native()));

  ASSERT_TRUE(apply(ops()));
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(check_files_whole());
  EXPECT_EQ(directory_names(dir_).size(), expected.size());
  EXPECT_TRUE(ops().empty());
}

// A full disk: the write fails with the system's text, the target keeps its old bytes, no
// temporary file remains and nothing reaches the database. A small tmpfs where this process may
// mount one, else a file size limit in a child process, which fails the write the same way.
class FullDiskTest : public test_support::SyncDbTest {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    SyncDbTest::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(FullDiskTest, AFullDiskFailsClearlyAndHalfWritesNothing) {
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
  seed_every_kind();
  ASSERT_TRUE(apply(ops()));
  const std::string before = slurp(dir_ / "quib.rq_1.yaml");
  const auto state = state_of("rq_1");
  models::HttpRequest big = std::get<models::HttpRequest>(test_support::every_kind()[3].record);
  big.description = std::string(256 * 1024, 'x');
  const std::vector<SyncOp> ops = {SyncOpFsUpdate{SyncModel{big}, state}};

  dbs_->change_rx->drain();

  const auto check_nothing_half_written = [&](const std::string& message) {
    EXPECT_TRUE(message == "I/o error: No space left on device" ||
                message == "I/o error: File too large")
        << message;
    EXPECT_EQ(slurp(dir_ / "quib.rq_1.yaml"), before);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp")) << entry.path();
    }
  };
  if (mounted_) {
    auto applied = apply(ops);
    ASSERT_FALSE(applied);
    check_nothing_half_written(applied.error().message());
  }
  // The file size limit fails the same write with EFBIG, in a child so the limit stays there.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto plan = apply_sync_ops("wk_AbCdEfGhJk", dir_, ops);
    const std::string text = plan ? "applied" : plan.error().message();
    [[maybe_unused]] auto n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[512];
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  check_nothing_half_written(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
  EXPECT_EQ(state_of("rq_1"), state);
  EXPECT_TRUE(dbs_->change_rx->drain().empty());
}

}  // namespace
}  // namespace quib::sync
