// The sync calculation: its decision table, and a workspace against a real directory through
// edits on either side, with the failures of a directory or file that cannot be trusted. Also
// the operations' JSON forms both ways.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include "quib/codec/codec.hpp"
#include "quib/sync/log.hpp"
#include "sync_db_fixture.hpp"

namespace quib::sync {
namespace {

using test_support::at;
using test_support::shown;
using test_support::slurp;
using test_support::spill;

// Id and update time are the only inputs, so two folders built with the same id differ in nothing
// but their time. That lets one helper supply both the database side and the file side of a
// decision.
SyncModel folder_at(std::string id, int second) {
  models::Folder f;
  f.model = "folder";
  f.id = std::move(id);
  f.workspace_id = "wk_1";
  f.updated_at = at(second);
  return SyncModel{f};
}

// `checksum` and `flushed` stand for what the last sync left behind: the content written and when.
// The state's own `id` and `model` stay empty, which is why its JSON further down begins with two
// empty strings.
models::SyncState state_for(std::string id, std::string checksum, int flushed) {
  models::SyncState s;
  s.model_id = std::move(id);
  s.workspace_id = "wk_1";
  s.checksum = std::move(checksum);
  // The path is built from `s.model_id` because `id` has already been moved from and may be empty
  // by now.
  s.rel_path = "quib." + s.model_id + ".yaml";
  s.flushed_at = at(flushed);
  return s;
}

TEST(ComputeSyncOps, DecisionTable) {
  using K = DbCandidate::Kind;
  struct Row {
    std::string name;
    std::optional<DbCandidate> db;
    std::optional<FsCandidate> file;
    std::string op;  // "" for none
  };
  // Uses the same record id as `cand`, so the calculation has to pair the two instead of treating
  // them as separate records.
  const auto file = [](int updated, std::string checksum) {
    return FsCandidate{folder_at("fl_1", updated), "quib.fl_1.yaml", std::move(checksum)};
  };
  // Each state is flushed at second 10, so a database time of 20 lies after the last sync and 5
  // before it. The kind is passed in, not worked out from these times, so a row has to keep the
  // two consistent itself.
  const auto cand = [](K kind, int updated, std::string checksum) {
    DbCandidate c{kind, folder_at("fl_1", updated), state_for("fl_1", std::move(checksum), 10)};
    // An added record has never been synced and so carries no state; a deleted one has only its
    // state left, and no model.
    if (kind == K::Added) c.state.reset();
    if (kind == K::Deleted) c.model.reset();
    return c;
  };
  // A file counts as changed when its checksum differs from the state's "a", whatever its time:
  // "file edited" has second 5 on both sides and still gives dbUpdate. Times matter only when both
  // sides changed: 21 against 20 lets the file win, while a tie at 20 goes to the database. For an
  // added record the database wins even though the file's 9 is later than its 1.
  const Row rows[] = {
      {"file alone", std::nullopt, file(1, "a"), "dbCreate"},
      {"added, no file", cand(K::Added, 1, ""), std::nullopt, "fsCreate"},
      {"added, a file of the same id", cand(K::Added, 1, ""), file(9, "b"), "fsCreate"},
      {"deleted, file gone", cand(K::Deleted, 1, "a"), std::nullopt, "fsDelete-null"},
      {"deleted, file there", cand(K::Deleted, 1, "a"), file(1, "a"), "fsDelete-file"},
      {"db changed, file deleted", cand(K::Modified, 20, "a"), std::nullopt, "fsUpdate"},
      {"db changed, file untouched", cand(K::Modified, 20, "a"), file(5, "a"), "fsUpdate"},
      {"both changed, file later", cand(K::Modified, 20, "a"), file(21, "b"), "dbUpdate"},
      {"both changed, same time", cand(K::Modified, 20, "a"), file(20, "b"), "fsUpdate"},
      {"both changed, db later", cand(K::Modified, 20, "a"), file(15, "b"), "fsUpdate"},
      {"file deleted", cand(K::Unmodified, 5, "a"), std::nullopt, "dbDelete"},
      {"nothing changed", cand(K::Unmodified, 5, "a"), file(5, "a"), ""},
      {"file edited", cand(K::Unmodified, 5, "a"), file(5, "b"), "dbUpdate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<DbCandidate> db;
    if (row.db) db.push_back(*row.db);
    std::vector<FsCandidate> fs;
    if (row.file) fs.push_back(*row.file);
    const auto ops = compute_sync_ops(db, fs);
    if (row.op.empty()) {
      EXPECT_TRUE(ops.empty());
      // With no operation there is no `ops[0]` to look at below.
      continue;
    }
    ASSERT_EQ(ops.size(), 1u);
    // The variant's alternatives each carry a `tag_name`, so one generic visitor names whichever
    // operation came out.
    std::string got(std::visit([](const auto& o) { return o.tag_name; }, ops[0]));
    // Both forms of fsDelete share a tag, so the suffix tells whether the operation still carries
    // a file to remove.
    if (const auto* del = std::get_if<SyncOpFsDelete>(&ops[0])) got += del->fs ? "-file" : "-null";
    EXPECT_EQ(got, row.op);
  }
  // Of two files with one record the later in the listing counts.
  const auto ops = compute_sync_ops({}, {file(1, "first"), file(1, "second")});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(std::get<SyncOpDbCreate>(ops[0]).fs.checksum, "second");
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class CalculateTest : public test_support::SyncDbTest {};

// The steps build on each other: each edit starts from a directory and database that the previous
// `apply` brought into agreement, and the empty calculation after it proves that.
TEST_F(CalculateTest, MirrorEditAndRecalculate) {
  seed_every_kind();
  models::Environment hidden;
  hidden.model = "environment";
  hidden.id = "ev_private";
  hidden.workspace_id = "wk_AbCdEfGhJk";
  hidden.parent_model = "environment";
  seed(hidden);

  // An empty directory: one fsCreate per record, the private environment left out.
  auto first = ops();
  // Six operations for seven seeded records. The comparison is also one of order, here ascending
  // by id.
  EXPECT_EQ(shown(first), (std::vector<std::string>{
                              "fs_create(ev_AbCdEfGhJk)", "fs_create(fl_1)", "fs_create(gr_1)",
                              "fs_create(rq_1)", "fs_create(wk_AbCdEfGhJk)", "fs_create(wr_1)"}));
  ASSERT_TRUE(apply(first));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "quib.rq_1.yaml"));
  EXPECT_EQ(states().size(), 6u);
  // Applying has to record a state for each file it writes; without them the next calculation
  // would find the same work again.
  EXPECT_TRUE(ops().empty());

  // A file edited outside (its record's time unchanged): dbUpdate, and then nothing.
  std::string text = slurp(dir_ / "quib.fl_1.yaml");
  // 19 is the length of the whole `name: 'Folder: one'` text, quotes included, so no stray quote
  // is left behind. Should the file's wording change, `find` gives npos and `replace` throws.
  text.replace(text.find("name: 'Folder: one'"), 19, "name: Renamed");
  spill(dir_ / "quib.fl_1.yaml", text);
  auto edited = ops();
  ASSERT_EQ(shown(edited), std::vector<std::string>{"db_update(fl_1)"});
  ASSERT_TRUE(apply(edited));
  {
    auto db = qm().connect();
    EXPECT_EQ(models::get_folder(*db, "fl_1")->name, "Renamed");
  }
  EXPECT_TRUE(ops().empty());

  // A record changed in the database (a window's write stamps it now): fsUpdate.
  {
    auto reader = qm().connect();
    auto request = *models::get_http_request(*reader, "rq_1");
    request.name = "changed";
    ASSERT_TRUE(qm().with_tx([&](models::ClientDb& w) {
      return w.upsert(request, models::UpdateSourceWindow{"main"});
    }));
  }
  // Calculating changes nothing, so `ops()` can be called once for the check and again for the
  // apply.
  ASSERT_EQ(shown(ops()), std::vector<std::string>{"fs_update(rq_1)"});
  ASSERT_TRUE(apply(ops()));
  // The newlines on both sides pin the match to a whole unindented line, so a nested `name` or a
  // longer value can't satisfy it.
  EXPECT_NE(slurp(dir_ / "quib.rq_1.yaml").find("\nname: changed\n"), std::string::npos);

  // A file deleted outside: dbDelete; a foreign and an unreadable untracked file: ignored.
  std::filesystem::remove(dir_ / "quib.wr_1.yaml");
  spill(dir_ / "notes.txt", "model id");
  spill(dir_ / "quib.broken.yaml", "model: [id\n");
  // Index 2 has to be the folder, since `std::get` throws for any other kind. New ids make it a
  // valid record of a workspace that isn't the one being synced.
  auto other = test_support::every_kind()[2];
  std::get<models::Folder>(other.record).workspace_id = "wk_other";
  std::get<models::Folder>(other.record).id = "fl_other";
  spill(dir_ / "quib.fl_other.yaml", sync_model_to_file_bytes(other, "x.yaml")->bytes);
  std::ostringstream log;
  // The sink writes into `log` by reference, so it must be taken off the logger before the stream
  // goes out of scope. The pattern yields level, logger name and message, which is the shape
  // checked below.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(log);
  sink->set_pattern("%l %n %v");
  sync_log("sync").sinks().push_back(sink);
  auto deleted = ops();
  // `pop_back` removes whichever sink is last, so nothing else may be added between the push and
  // this line.
  sync_log("sync").sinks().pop_back();
  EXPECT_EQ(shown(deleted), std::vector<std::string>{"db_delete(wr_1)"});
  EXPECT_NE(log.str().find("warning quib_sync::sync Skipping invalid sync file " +
                           (dir_ / "quib.broken.yaml").string() + ": Yaml error: "),
            std::string::npos)
      << log.str();
  ASSERT_TRUE(apply(deleted));
  // The three foreign files are still in the directory and must go on producing no operation.
  EXPECT_TRUE(ops().empty());

  // The directory alone: every record found, other workspaces' too.
  auto fs_only = calculate_sync_ops_fs(dir_);
  ASSERT_TRUE(fs_only);
  // Of the six files written first, wr_1 is gone, which leaves five; fl_other makes six again. The
  // broken file and the text file don't count.
  EXPECT_EQ(fs_only->size(), 6u);
}

// A directory that is missing, gone or unreadable is an error, never "every file was deleted".
TEST_F(CalculateTest, AMissingOrUnreadableDirectoryNeverDeletesRecords) {
  seed_every_kind();
  // The records need saved states first: a tracked record with no file normally means dbDelete, so
  // a directory wrongly read as empty would ask to delete them all.
  ASSERT_TRUE(apply(ops()));
  const auto gone = root_ / "missing";
  auto missing = calculate(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Invalid sync directory: " + gone.string());
  // `calculate` must not create the directory either, as an empty one would look like a mass
  // deletion next time.
  EXPECT_FALSE(std::filesystem::exists(gone));

  std::filesystem::rename(dir_, root_ / "moved");
  auto moved = calculate(dir_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::InvalidSyncDirectory);
  // Put back so that the permission check below has a real directory to work on.
  std::filesystem::rename(root_ / "moved", dir_);

  if (::geteuid() != 0) {  // root reads whatever the permissions say
    std::filesystem::permissions(dir_, std::filesystem::perms::none);
    auto unreadable = calculate(dir_);
    // Permissions are restored before the assertion, because a failing ASSERT leaves the test at
    // once and the directory would stay locked.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().starts_with("I/o error: "));
  }
  spill(root_ / "plain-file", "x");
  auto file = calculate(root_ / "plain-file");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("I/o error: ")) << file.error().message();

  // The directory alone is created when missing.
  auto created = calculate_sync_ops_fs(gone);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->empty());
  EXPECT_TRUE(std::filesystem::is_directory(gone));
}

// An unreadable file is skipped with a warning while nothing tracks it. Once a state points at it,
// skipping would look like a deletion, so the whole calculation fails instead.
TEST_F(CalculateTest, TrackedFilesThatCannotBeTrustedFailTheCalculation) {
  seed_every_kind();
  ASSERT_TRUE(apply(ops()));
  const auto path = dir_ / "quib.fl_1.yaml";
  const std::string good = slurp(path);
  const std::string workspace = slurp(dir_ / "quib.wk_AbCdEfGhJk.yaml");
  // The edit is made on a temporary copy, which leaves `good` intact for the next variant. The
  // search is case-sensitive, so `workspaceId:` can't match `id:`.
  const std::string other_id = std::string(good).replace(good.find("id: fl_1"), 8, "id: fl_9");
  const std::string other_ws =
      std::string(good).replace(good.find("workspaceId: wk_AbCdEfGhJk"), 26, "workspaceId: wk_zzz");
  struct Row {
    std::string name;
    std::string content;  // empty: a directory
    std::string message;
  };
  // The "another kind" row gives a workspace record the tracked id, so it passes the id check. The
  // workspace id then reported as found is the record's own id, fl_1, so this row never reaches
  // the type check; that needs the separate case after the loop.
  const Row rows[] = {
      {"a directory", "", "expected a regular sync file"},
      {"broken yaml", "model: [id\n", "Yaml error: "},
      {"not a model", "just words\n", "file does not contain a Quib model"},
      {"another record", other_id, "expected model ID fl_1, found fl_9"},
      {"another workspace", other_ws, "expected workspace ID wk_AbCdEfGhJk, found wk_zzz"},
      {"another kind", std::string(workspace).replace(workspace.find("id: wk_AbCdEfGhJk"), 17, "id: fl_1"),
       "expected workspace ID wk_AbCdEfGhJk, found fl_1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `remove_all` is needed because the path may hold a directory from the previous row or a
    // plain file.
    std::filesystem::remove_all(path);
    if (row.content.empty()) {
      std::filesystem::create_directory(path);
    } else {
      spill(path, row.content);
    }
    auto failed = calculate(dir_);
    ASSERT_FALSE(failed);
    // Only the start is compared, since the YAML parser's own wording follows "Yaml error: ".
    EXPECT_TRUE(failed.error().message().starts_with("Invalid sync file: " + path.string() + ": " +
                                                     row.message))
        << failed.error().message();
  }
  // Another kind under the right ids.
  std::filesystem::remove_all(path);
  // Both ids match the tracked folder, so the record's kind is the one thing left to object to,
  // and the message can be compared in full.
  models::HttpRequest request;
  request.id = "fl_1";
  request.workspace_id = "wk_AbCdEfGhJk";
  spill(path, sync_model_to_file_bytes(SyncModel{request}, path)->bytes);
  auto kind = calculate(dir_);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(),
            "Invalid sync file: " + path.string() + ": model type does not match the tracked model");
}

TEST(SyncOpValues, WrittenAndReadAsTheFrontEndSendsThem) {
  const SyncModel model = test_support::every_kind()[2];
  models::SyncState state = state_for("fl_1", "abc", 1);
  FsCandidate fs{model, "quib.fl_1.yaml", "abc"};
  // Covers each operation, with fsDelete both without and with its file. The expected text below
  // picks from this list by index, so its order matters.
  const std::vector<SyncOp> ops = {SyncOpFsCreate{model},  SyncOpFsUpdate{model, state},
                                   SyncOpFsDelete{state, std::nullopt},
                                   SyncOpFsDelete{state, fs}, SyncOpDbCreate{fs},
                                   SyncOpDbUpdate{state, fs}, SyncOpDbDelete{model, state},
                                   SyncOpIgnorePrivate{model}};
  auto text = sync_ops_to_json_text(ops);
  ASSERT_TRUE(text);
  auto back = codec::from_json_text<std::vector<SyncOp>>(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, ops);
  // Each object's `type` first, then its table's keys: the operation's, the candidate's, the
  // record's after its envelope.
  const std::string m = codec::to_json_text(model);
  EXPECT_TRUE(m.starts_with(R"({"type":"folder","model":"folder","id":"fl_1","createdAt":)")) << m;
  const std::string s = codec::to_json_text(state);
  EXPECT_TRUE(s.starts_with(R"({"model":"","id":"","workspaceId":"wk_1","createdAt":)"))
      << s;
  const std::string f = R"({"type":"FsCandidate","model":)" + m +
                        R"(,"relPath":"quib.fl_1.yaml","checksum":"abc"})";
  // Compared as exact text, so key order counts too. An fsDelete without a file writes `"fs":null`
  // and doesn't drop the key.
  EXPECT_EQ(*sync_ops_to_json_text({ops[1], ops[2], ops[3], ops[5]}),
            R"([{"type":"fsUpdate","model":)" + m + R"(,"state":)" + s + "}," +
                R"({"type":"fsDelete","state":)" + s + R"(,"fs":null},)" +
                R"({"type":"fsDelete","state":)" + s + R"(,"fs":)" + f + "}," +
                R"({"type":"dbUpdate","state":)" + s + R"(,"fs":)" + f + "}]");
  // As JSON values too, which list their keys in byte order.
  auto from_value = codec::from_json_value<std::vector<SyncOp>>(codec::Json::parse(*text));
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, ops);

  // The byte 0xff never occurs in valid UTF-8, while a path on disk may hold it. Writing must then
  // return an error, since JSON text can't carry the name.
  fs.rel_path = "bad\xff.yaml";
  auto bad = sync_ops_to_json_text({SyncOpDbCreate{fs}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
  // The id shown comes from the state's `model_id`, as there is neither a model nor a file to take
  // it from.
  EXPECT_EQ(display(SyncOpFsDelete{state, std::nullopt}), "fs_delete(fl_1)");
}

// Each row pairs an input with its exact message; an empty message means that reading must
// succeed.
TEST(SyncOpValues, ReadingFailures) {
  // Far fewer fields than a written folder has, and yet accepted: absent record fields are no
  // error, unlike an operation's own keys.
  const std::string m = R"({"model":"folder","id":"fl_1"})";
  const std::string s = codec::to_json_text(state_for("fl_1", "c", 1));
  const std::string f = R"({"model":)" + m + R"(,"relPath":"quib.fl_1.yaml","checksum":"c"})";
  // Operations are read as objects or as arrays led by the tag, and lengths count what follows the
  // tag: `["fsDelete", state]` has length 1 of 2. An object may leave out `fs` for fsDelete, but
  // the array form needs an explicit null. Unknown keys are ignored, so the misspelt `Model` is
  // reported as a missing `model`. Tags are case-sensitive as well.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"type":"fsDelete","state":)" + s + "}", ""},
      {R"({"type":"fsDelete","state":)" + s + R"(,"fs":null})", ""},
      {R"({"type":"fsDelete","fs":)" + f + "}", "missing field `state`"},
      {R"(["fsDelete",)" + s + "]",
       "invalid length 1, expected struct variant SyncOp::FsDelete with 2 elements"},
      {R"(["fsDelete",)" + s + ",null]", ""},
      {R"({"type":"dbCreate"})", "missing field `fs`"},
      {R"({"type":"dbCreate","fs":null})", "invalid type: unit value, expected struct FsCandidate"},
      {R"({"type":"dbCreate","fs":{"model":)" + m + R"(,"relPath":"x"}})", "missing field `checksum`"},
      {R"({"type":"dbCreate","fs":{"model":[],"relPath":"x","checksum":"c"}})",
       "expected object for SyncModel"},
      {R"({"type":"dbCreate","fs":{"model":)" + m + R"(,"relPath":5,"checksum":"c"}})",
       "invalid type: integer `5`, expected path string"},
      {R"({"type":"fsUpdate"})", "missing field `model`"},
      {R"({"type":"fsUpdate","model":)" + m + "}", "missing field `state`"},
      {R"({"type":"fsCreate","model":"x"})", "expected object for SyncModel"},
      {R"({"type":"fsCreate","model":{"model":"cookie_jar"}})",
       "unknown variant `cookie_jar`, expected one of `workspace`, `environment`, `folder`, "
       "`http_request`, `grpc_request`, `websocket_request`"},
      {R"({"type":"fsCreate","model":{"model":"folder","headers":[{"enabled":"x"}]}})",
       "headers[0].enabled: invalid type: string \"x\", expected a boolean"},
      {R"({"type":"fsCreate","Model":)" + m + "}", "missing field `model`"},
      {R"(["ignorePrivate",)" + m + "," + m + "]", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"dbDelete","model":)" + m + R"(,"state":)" + s + R"(,"extra":[1]})", ""},
      {R"({"type":"FsCreate"})",
       "unknown variant `FsCreate`, expected one of `fsCreate`, `fsUpdate`, `fsDelete`, "
       "`dbCreate`, `dbUpdate`, `dbDelete`, `ignorePrivate`"},
  };
  for (const auto& [json, error] : rows) {
    SCOPED_TRACE(json);
    auto read = codec::from_json_value<SyncOp>(codec::Json::parse(json));
    // Success is turned into an empty string, so a single comparison covers accepted and refused
    // rows alike.
    EXPECT_EQ(read ? "" : read.error().message(), error);
  }
}

}  // namespace
}  // namespace quib::sync
