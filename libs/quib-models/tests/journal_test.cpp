// Write transactions as the journal and the change channel see them, the journal's reader and
// its prune, and the named journalled writes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "store_fixture.hpp"
#include "quib/changes/journal.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/models/queries/record_writes.hpp"

namespace quib::models {
namespace {

using test_support::folder;
using test_support::JournalTest;

using test_support::kMain;

// Adds a stored workspace for the folders to belong to, then clears its traces from the channel
// and the journal, so the tests count their own writes from zero.
class JournalTx : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    auto ws = tx([](ClientDb& db) { return upsert_workspace(db, Workspace{}, kMain); });
    ASSERT_TRUE(ws) << ws.error().message();
    workspace_id_ = ws->id;
    changes().drain();
    // The id sequence is not reset here, so journal ids do not start from 1 in these tests; they
    // sort by id but never name one.
    exec("DELETE FROM model_changes");
  }

  // Writes three folders; fails afterwards when asked.
  auto three_folders(bool fail) {
    // The returned work keeps a pointer to the fixture and its own copy of the flag, so it can be
    // passed to any manager while the test is running.
    return [this, fail](ClientDb& db) -> std::expected<int, ModelError> {
      for (const char* name : {"a", "b", "c"}) {
        if (auto f = upsert_folder(db, folder(workspace_id_, name), UpdateSourceBackground{}); !f) {
          return std::unexpected(f.error());
        }
      }
      // Fails after the third write, not before the first, so that the rollback has rows to undo.
      if (fail) return std::unexpected(ModelError::generic_error("stop"));
      return 3;
    };
  }

  std::string workspace_id_;
};

// Records each run with the folders a reader on another connection saw at that moment: only
// committed rows are visible there, so a full count proves the run came after COMMIT.
struct CommitWitness : ChangeSink {
  // Not owned; the fixture has to outlive the sink, which it does as the sink is a local of the
  // test body.
  JournalTest* test;
  std::vector<std::string> names;
  // -1 means that no run has arrived, which a plain 0 could not tell from a run that saw no
  // folders.
  std::int64_t folders_seen = -1;
  explicit CommitWitness(JournalTest* t) : test(t) {}
  void send(std::vector<ModelPayload> run) override;
};

// Counts on a read-pool connection before it looks at the payloads. Had the run been sent before
// COMMIT, that connection would not see the new folders and the count would be 0. std::get throws
// for any model but a folder, so the sink suits the folder writes alone.
void CommitWitness::send(std::vector<ModelPayload> run) {
  folders_seen = test->count("folders");
  for (const auto& payload : run) names.push_back(std::get<Folder>(payload.model).name);
}

TEST_F(JournalTx, AFailedTransactionLeavesNothingAndACommittedOneSendsInWriteOrderAfterCommit) {
  auto failed = tx(three_folders(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ModelError::generic_error("stop"));
  EXPECT_EQ(count("folders"), 0);
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes().try_receive());

  auto witness = std::make_shared<CommitWitness>(this);
  // Shares the fixture's pools and replaces just the sink, so the same database is written while
  // the runs go to the witness.
  QueryManager watched(DbPools{query_manager().read_pool(), query_manager().write_pool()}, witness);
  auto committed = watched.with_tx(three_folders(false));
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(witness->folders_seen, 3);
  EXPECT_EQ(witness->names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(count("model_changes"), 3);
}

// Stores a folder and then the returned copy, which already has an id, so the first write inserts
// and the second updates the same row.
TEST_F(JournalTx, AWindowWriteJournalsItsLabelAndTheCreatedFlag) {
  auto first =
      tx([&](ClientDb& db) { return upsert_folder(db, folder(workspace_id_, "f"), kMain); });
  ASSERT_TRUE(first) << first.error().message();
  auto again = tx([&](ClientDb& db) { return upsert_folder(db, *first, kMain); });
  ASSERT_TRUE(again) << again.error().message();

  const auto journal =
      rows("SELECT model, model_id, change, update_source, payload FROM model_changes ORDER BY id");
  ASSERT_EQ(journal.size(), 2u);
  // Expected created flags in journal order: row 0 is the insert and row 1 the update.
  const std::string flags[] = {"true", "false"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& row = journal[i];
    EXPECT_EQ(std::get<std::string>(row[0]), "folder");
    EXPECT_EQ(std::get<std::string>(row[1]), first->id);
    EXPECT_EQ(std::get<std::string>(row[2]), R"({"type":"upsert","created":)" + flags[i] + "}");
    EXPECT_EQ(std::get<std::string>(row[3]), R"({"type":"window","label":"main_0"})");
    const std::string& payload = std::get<std::string>(row[4]);
    // The start and the end of the payload are pinned, not the folder's fields between them, since
    // those include generated values such as the id.
    EXPECT_TRUE(payload.starts_with(R"({"model":{"model":"folder",)")) << payload;
    EXPECT_TRUE(payload.ends_with(R"(,"updateSource":{"type":"window","label":"main_0"},)"
                                  R"("change":{"type":"upsert","created":)" + flags[i] + "}}"))
        << payload;
  }
}

// Puts three kinds of write into one transaction and compares the journal rows as a whole, so a
// missing, extra or reordered row fails the test.
TEST_F(JournalTx, DeletesAndSyncStatesJournalWhatTheyMust) {
  SyncState state;
  state.workspace_id = workspace_id_;
  auto done = tx([&](ClientDb& db) -> std::expected<int, ModelError> {
    // No update source is passed for a sync state, yet both of its rows below carry the type
    // "sync".
    auto stored = upsert_sync_state(db, state);
    if (!stored) return std::unexpected(stored.error());
    if (auto d = delete_sync_state(db, *stored); !d) return std::unexpected(d.error());
    Folder gone;
    gone.id = "fl_gone";  // never stored: journalled all the same
    if (auto d = delete_folder_row(db, gone, kMain); !d) return std::unexpected(d.error());
    return 0;
  });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(rows("SELECT model, change, update_source FROM model_changes ORDER BY id"),
            (Rows{{std::string("sync_state"), std::string(R"({"type":"upsert","created":true})"),
                   std::string(R"({"type":"sync"})")},
                  {std::string("sync_state"), std::string(R"({"type":"delete"})"),
                   std::string(R"({"type":"sync"})")},
                  {std::string("folder"), std::string(R"({"type":"delete"})"),
                   std::string(R"({"type":"window","label":"main_0"})")}}));
  // Each of the three journal rows was announced on the channel too, including the delete of the
  // folder that did not exist.
  EXPECT_EQ(changes().drain().size(), 3u);
}

// The directory decides which record is meant: the second write brings a different id, but it ends
// up in the stored record, which keeps its own id and takes the new enabled value.
TEST_F(JournalTx, APluginForAStoredDirectoryOverwritesThatRecord) {
  Plugin plugin;
  plugin.directory = "/plugins/a";
  auto first = tx([&](ClientDb& db) { return upsert_plugin(db, plugin, kMain); });
  ASSERT_TRUE(first) << first.error().message();
  plugin.id = "pg_other";
  plugin.enabled = true;
  auto second = tx([&](ClientDb& db) { return upsert_plugin(db, plugin, kMain); });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_TRUE(second->enabled);
  EXPECT_EQ(count("plugins"), 1);
  auto sent = changes().drain();
  ASSERT_EQ(sent.size(), 2u);
  // The overwrite is announced as an update, with the created flag false.
  EXPECT_EQ(sent[1].change, ModelChangeEvent(ModelChangeUpsert{false}));
}

// Journal rows written straight into the table, for the reader's edge cases.
class JournalRead : public JournalTest {
 protected:
  // Leaves change and update_source empty, so what the reader returns for a change has to come
  // from the payload column. Both arguments are pasted between single quotes, so neither may
  // contain one.
  void insert(const std::string& created_at, const std::string& payload) {
    exec("INSERT INTO model_changes (model, model_id, change, update_source, payload, created_at) "
         "VALUES ('workspace', 'wk_1', '', '', '" + payload + "', '" + created_at + "')");
  }
  // The JSON text of a delete of workspace wk_1, the id used in the row as well. The name is what
  // tells one row's payload from another's.
  std::string payload_of(const std::string& name) {
    Workspace w;
    w.model = "workspace";
    w.id = "wk_1";
    w.name = name;
    return codec::to_json_text(ModelPayload{AnyModel(std::in_place_type<Workspace>, w),
                                            UpdateSourceBackground{}, ModelChangeDelete{}});
  }
  // Collects just the ids, for tests about order and limits. A failed read is reported as a test
  // failure and gives an empty list.
  std::vector<std::int64_t> ids_after(std::int64_t id, std::int64_t limit = 200) {
    auto reader = query_manager().connect().value();
    auto read = list_model_changes_since(reader, id, limit);
    EXPECT_TRUE(read) << read.error().message();
    std::vector<std::int64_t> ids;
    if (read) {
      for (const auto& row : *read) ids.push_back(row.id);
    }
    return ids;
  }
};

// Rows come in id order, the order they were committed, whatever their times: a clock stepped
// back between two writes gives the later one an earlier time.
TEST_F(JournalRead, RowsComeAfterTheCursorInIdOrderWhateverTheirTimes) {
  insert("2026-01-01 10:00:00.000", payload_of("1"));  // id 1
  insert("2026-01-01 10:00:00.500", payload_of("2"));  // id 2
  insert("2026-01-01 10:00:00.500", payload_of("3"));  // id 3, same millisecond
  insert("2026-01-01 09:59:59.999", payload_of("4"));  // id 4, the clock stepped back
  struct Case {
    std::int64_t id;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4}},
      {2, {3, 4}},  // the cursor's own row is not read again
      {3, {4}},
      {4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("after #" + std::to_string(c.id));
    EXPECT_EQ(ids_after(c.id), c.expected);
  }
  // The limit cuts from the front: the two lowest ids after the cursor are returned, not the
  // latest two.
  EXPECT_EQ(ids_after(0, 2), (std::vector<std::int64_t>{1, 2}));

  auto reader = query_manager().connect().value();
  auto read = list_model_changes_since(reader, 3, 1);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].created_at, "2026-01-01 09:59:59.999");
  ASSERT_TRUE((*read)[0].payload);
  EXPECT_EQ(std::get<Workspace>((*read)[0].payload->model).name, "4");
  // The highest id counts, not the latest time: row 4 has the earliest time of the four.
  EXPECT_EQ(last_model_change_id(reader).value(), 4);
}

// Pages through the journal as a reader would, passing the last id of one batch as the cursor of
// the next.
TEST_F(JournalRead, AFullBatchLeavesTheRestForTheNextRead) {
  // The recursive query counts from 1 to 201, one row more than the limit of 200. The rows share
  // one time, so the id alone can say where the second batch starts.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
       "INSERT INTO model_changes (model, model_id, change, update_source, payload, created_at) "
       "SELECT 'workspace', 'wk_1', '', '', '" + payload_of("x") + "', "
       "'2026-01-01 10:00:00.000' FROM n");
  auto first = ids_after(0);
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(ids_after(first.back()),
            (std::vector<std::int64_t>{201}));
}

// Puts a payload with an unknown model between two good ones. The read as a whole succeeds with 3
// rows, and the failure sits in the middle row's own result.
TEST_F(JournalRead, AnUnreadablePayloadComesBackAsItsRowsErrorWithoutHidingTheOthers) {
  insert("2026-01-01 10:00:00.000", payload_of("before"));
  insert("2026-01-01 10:00:00.001", R"({"model":{"model":"nope"}})");
  insert("2026-01-01 10:00:00.002", payload_of("after"));
  auto reader = query_manager().connect().value();
  auto read = list_model_changes_since(reader, 0, 200);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_TRUE((*read)[0].payload);
  ASSERT_FALSE((*read)[1].payload);
  EXPECT_EQ((*read)[1].payload.error().kind(), ModelErrorKind::SqlError);
  // The outer payload is the row's result and the inner one the error's text. Just the beginning
  // is compared, so the reason that follows it may vary.
  EXPECT_TRUE((*read)[1].payload.error().payload().starts_with(
      "Conversion error from type Text at index: 2, "))
      << (*read)[1].payload.error().payload();
  EXPECT_TRUE((*read)[2].payload);
}

TEST_F(JournalRead, PruneKeepsARow59MinutesOldAndDropsOne61MinutesOld) {
  // Aged on the boot's clock, whatever `created_at` says (the system clock's time).
  const auto now = changes::boot_clock_now();
  for (const auto age : {std::chrono::minutes(59), std::chrono::minutes(61)}) {
    // Stores the offset from journal_clock plus a boot time of now minus 59 or 61 minutes as
    // clock_ms. created_at is left out, so both rows get the current time there and a prune that
    // went by it would drop neither.
    exec("INSERT INTO model_changes (model, model_id, change, update_source, payload, clock_ms) "
         "VALUES ('workspace', 'wk_1', '', '', '{}', (SELECT offset_ms FROM journal_clock) + " +
         std::to_string((now - age).count()) + ")");
  }
  // Read before the prune, so the comparison at the end shows that the surviving row was left
  // untouched.
  const std::string kept = text("SELECT created_at FROM model_changes WHERE id = 1");
  // The cutoff lies 60 minutes back: the row aged 59 minutes, id 1, is newer and stays, and the
  // one aged 61 minutes is older and goes, which makes the returned count 1.
  const auto before = now - std::chrono::hours(1);
  auto pruned = tx([&](ClientDb& db) { return prune_model_changes_before(db, before, 1000); });
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(rows("SELECT id, created_at FROM model_changes"),
            (Rows{{std::int64_t{1}, kept}}));
  EXPECT_FALSE(changes().try_receive());  // the prune is not itself journalled or announced
}

}  // namespace
}  // namespace quib::models
