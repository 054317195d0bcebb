/*
 * Checks the write path for models: with_tx runs a work in a transaction, each upsert or delete
 * also writes a journal row to model_changes, and the payloads collected on the way reach the
 * ChangeSink only after a commit. A test usually compares these three views of one change: the
 * table, the journal and the drained queue. Each test has its own migrated database file and a
 * pool with a single connection. A work holds that connection while it runs, so the helpers that
 * take one from the pool must be called between transactions, not inside a work.
 */
#include "quib/models/client_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quib/codec/codec.hpp"
#include "quib/models/init.hpp"
#include "quib/models/migrate.hpp"
#include "quib/models/queries/get_or_create.hpp"

namespace quib::models {
namespace {

namespace fs = std::filesystem;
using database::Value;
using Rows = std::vector<std::vector<Value>>;

const UpdateSource kMainWindow = UpdateSourceWindow{"main"};

// Sets no id, so callers use the record that upsert returns whenever they need one.
Workspace workspace(std::string name) {
  Workspace w;
  w.name = std::move(name);
  return w;
}

HttpRequest request(const std::string& workspace_id, std::string name) {
  HttpRequest r;
  r.workspace_id = workspace_id;
  r.name = std::move(name);
  return r;
}

std::string tag(const ModelPayload& payload) { return std::string(model_tag(payload.model)); }

// A migrated db.sqlite in a fresh directory behind a one-connection write pool.
class ClientDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number gives each test a directory of its own, so runs side by side do not share
    // a database.
    dir_ = fs::temp_directory_path() / ("quib_client_db_" + std::to_string(std::random_device{}()));
    database::PoolOptions options;
    options.path = (dir_ / "db.sqlite").string();
    // With one connection, transactions have to wait for each other. The concurrency test relies
    // on this, and a statement run after a transaction uses the same connection and so notices one
    // left open.
    options.max_size = 1;
    options.min_idle = 1;
    // The pool expects database::Error, so a ModelError from registering the functions is reduced
    // to its message.
    options.setup = [](database::Connection& c) -> std::expected<void, database::Error> {
      if (auto ok = database::init_connection(c); !ok) return ok;
      if (auto ok = register_sql_functions(c); !ok) return std::unexpected(database::Error::sql(ok.error().message()));
      return {};
    };
    auto pool = database::DbPool::open(options);
    ASSERT_TRUE(pool) << pool.error().text;
    pool_.emplace(std::move(*pool));
    auto connection = pool_->get();
    ASSERT_TRUE(connection);
    // Migrations run on the pool's only connection, which is free for the tests once SetUp
    // returns.
    auto migrated = run_migrations(connection->get());
    ASSERT_TRUE(migrated) << migrated.error().message();
  }
  void TearDown() override {
    // The pool holds the database open, so it has to go before its directory is removed.
    pool_.reset();
    fs::remove_all(dir_);
  }

  // Reports failures with EXPECT and returns what it has, because ASSERT cannot be used in a
  // function that returns a value.
  Rows rows(const std::string& sql) {
    Rows out;
    auto connection = pool_->get();
    EXPECT_TRUE(connection);
    if (!connection) return out;
    auto statement = connection->get().prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return out;
    while (true) {
      auto step = statement->step();
      EXPECT_TRUE(step) << sql;
      // A step gives true for a row and false at the end. Both false and an error stop the loop,
      // but only the error fails the test.
      if (!step || !*step) break;
      std::vector<Value> row;
      for (int i = 0; i < statement->row().column_count(); ++i) row.push_back(statement->row().value(i));
      out.push_back(std::move(row));
    }
    return out;
  }
  std::int64_t count(const std::string& table) {
    // The table name is pasted into the SQL, so it must be a plain, known name. If the query
    // failed, at(0) throws instead of passing for a count of 0.
    return std::get<std::int64_t>(rows("SELECT COUNT(*) FROM " + table).at(0).at(0));
  }
  // May hold several statements separated by semicolons. A failed ASSERT ends only this helper,
  // and the calling test goes on with the failure recorded.
  void exec(const std::string& sql) {
    auto connection = pool_->get();
    ASSERT_TRUE(connection);
    auto done = connection->get().execute(sql);
    ASSERT_TRUE(done) << done.error().text;
  }

  template <class Work>
  auto tx(Work&& work) {
    return with_tx(*pool_, changes_, std::forward<Work>(work));
  }

  fs::path dir_;
  // Optional because the pool is opened in SetUp and must be closed in TearDown before the fixture
  // itself is destroyed.
  std::optional<database::DbPool> pool_;
  // Collects the payloads of all commits in the test, so it has to be drained before a step whose
  // own payloads are to be counted.
  ChangeQueue changes_;
};

TEST_F(ClientDbTest, WritesOfOneTransactionAreJournalledAndSentInOrder) {
  Folder gone;
  gone.id = "fl_gone";  // no such row: still journalled and announced
  // A copy that can be changed, so that the test can alter it once the payloads are queued.
  UpdateSource source = kMainWindow;
  auto stored = tx([&](ClientDb& db) -> std::expected<HttpRequest, ModelError> {
    auto ws = db.upsert(workspace("Home"), source);
    if (!ws) return std::unexpected(ws.error());
    auto rq = db.upsert(request(ws->id, "Get"), source);
    if (!rq) return std::unexpected(rq.error());
    auto deleted = db.delete_row(gone, source);
    if (!deleted) return std::unexpected(deleted.error());
    // Three changes are waiting but none has been sent: payloads stay with the ClientDb until the
    // commit.
    EXPECT_EQ(db.pending().size(), 3u);
    return rq;
  });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->id.starts_with("rq_"));
  EXPECT_NE(stored->updated_at, DateTime{});  // the row read back, not the record passed

  // Later changes to the caller's source do not reach queued payloads.
  std::get<UpdateSourceWindow>(source).label = "other";
  auto sent = changes_.drain();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(tag(sent[0]), "workspace");
  EXPECT_EQ(tag(sent[1]), "http_request");
  // The payload carries the record as stored, not as passed in, so receivers see the same id and
  // times as the caller.
  EXPECT_EQ(std::get<HttpRequest>(sent[1].model), *stored);
  EXPECT_EQ(tag(sent[2]), "folder");
  EXPECT_EQ(std::get<Folder>(sent[2].model), gone);
  EXPECT_EQ(sent[0].change, ModelChangeEvent(ModelChangeUpsert{true}));
  EXPECT_EQ(sent[2].change, ModelChangeEvent(ModelChangeDelete{}));
  for (const auto& payload : sent) EXPECT_EQ(payload.update_source, kMainWindow);

  // The journal's id grows with each write, so ordering by it gives the order of the writes.
  const Rows journal = rows(
      "SELECT model, model_id, change, update_source, payload FROM model_changes ORDER BY id");
  ASSERT_EQ(journal.size(), 3u);
  const std::string ids[] = {std::get<Workspace>(sent[0].model).id, stored->id, "fl_gone"};
  const std::string changes[] = {R"({"type":"upsert","created":true})",
                                 R"({"type":"upsert","created":true})", R"({"type":"delete"})"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(journal[i][0], Value(tag(sent[i])));
    EXPECT_EQ(journal[i][1], Value(ids[i]));
    EXPECT_EQ(journal[i][2], Value(changes[i]));
    EXPECT_EQ(journal[i][3], Value(std::string(R"({"type":"window","label":"main"})")));
    // The journal keeps the JSON of the very payload that is sent, so both readers get the same
    // content.
    EXPECT_EQ(journal[i][4], Value(codec::to_json_text(sent[i])));
  }
}

TEST_F(ClientDbTest, FailedWorkRollsBackEverythingAndSendsNothing) {
  auto result = tx([](ClientDb& db) -> std::expected<int, ModelError> {
    auto ws = db.upsert(workspace("A"), kMainWindow);
    if (!ws) return std::unexpected(ws.error());
    if (auto rq = db.upsert(request(ws->id, "B"), kMainWindow); !rq) return std::unexpected(rq.error());
    // Fails only after both upserts have succeeded, so there are rows, journal entries and pending
    // payloads to throw away.
    return std::unexpected(ModelError::generic_error("stop"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ModelError::generic_error("stop"));
  EXPECT_EQ(count("workspaces"), 0);
  EXPECT_EQ(count("http_requests"), 0);
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes_.try_receive());

  // The connection went back outside any transaction: an empty work commits and sends nothing.
  auto empty = tx([](ClientDb&) -> std::expected<int, ModelError> { return 7; });
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, 7);
  EXPECT_FALSE(changes_.try_receive());
}

TEST_F(ClientDbTest, FailedJournalInsertQueuesNothingAndIsRolledBackWithTheRow) {
  auto result = tx([](ClientDb& db) -> std::expected<int, ModelError> {
    // Without the journal table, upsert can still store the workspace but then fails to journal
    // it. SQLite rolls back schema changes too, so the table returns with the rollback.
    if (auto dropped = db.db().transaction().connection().execute("DROP TABLE model_changes"); !dropped) {
      return std::unexpected(ModelError::sql_error(dropped.error().text));
    }
    auto ws = db.upsert(workspace("A"), kMainWindow);
    // A payload may be queued only once its journal row is written; otherwise a change could be
    // announced that the journal lacks.
    EXPECT_TRUE(db.pending().empty());
    // If the upsert did succeed, the work returns a value and the ASSERT below reports it.
    if (ws) return 0;
    EXPECT_EQ(ws.error().kind(), ModelErrorKind::SqlError);
    return std::unexpected(ws.error());
  });
  ASSERT_FALSE(result) << "the journal insert did not fail";
  EXPECT_EQ(count("workspaces"), 0);
  EXPECT_EQ(count("model_changes"), 0);  // the table is back with the rollback
  EXPECT_FALSE(changes_.try_receive());
}

TEST_F(ClientDbTest, RowsRemovedByTheSchemaCascadeAreNotJournalled) {
  auto ws = tx([](ClientDb& db) -> std::expected<Workspace, ModelError> {
    auto stored = db.upsert(workspace("A"), kMainWindow);
    if (!stored) return stored;
    for (const char* name : {"one", "two"}) {
      if (auto rq = db.upsert(request(stored->id, name), kMainWindow); !rq) {
        return std::unexpected(rq.error());
      }
    }
    return stored;
  });
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_EQ(changes_.drain().size(), 3u);
  // Removes the three set-up entries, so the journal then holds the delete alone.
  exec("DELETE FROM model_changes");

  auto deleted = tx([&](ClientDb& db) { return db.delete_row(*ws, kMainWindow); });
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(count("http_requests"), 0);
  const Rows journal = rows("SELECT model, model_id, change FROM model_changes");
  // The foreign keys took both requests along, but delete_row journals only the row it was given.
  // Code that needs an entry for each child has to delete the children itself first.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0], (std::vector<Value>{std::string("workspace"), ws->id,
                                            std::string(R"({"type":"delete"})")}));
  auto sent = changes_.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<Workspace>(sent[0].model), *ws);
}

TEST_F(ClientDbTest, FailedCommitOrRollbackIsAGenericErrorWithTheSqliteDiagnostic) {
  // A deferred foreign key fails only at COMMIT, which leaves the transaction open.
  auto committed = tx([](ClientDb& db) -> std::expected<int, ModelError> {
    // Puts off foreign key checks until COMMIT. SQLite switches this off again when the
    // transaction ends, so the later works are not affected.
    if (auto deferred = db.db().transaction().connection().execute("PRAGMA defer_foreign_keys = ON"); !deferred) {
      return std::unexpected(ModelError::sql_error(deferred.error().text));
    }
    // The workspace does not exist. Without the deferral this insert would be refused at once and
    // the COMMIT never reached.
    if (auto rq = db.upsert(request("wk_missing", "orphan"), kMainWindow); !rq) {
      return std::unexpected(rq.error());
    }
    return 1;
  });
  ASSERT_FALSE(committed);
  // The extended code contains the plain one in its low byte: 787 = 3 * 256 + 19.
  EXPECT_EQ(committed.error(),
            ModelError::generic_error(
                "Failed to commit transaction SqliteFailure { code: 19 (constraint failed), "
                "extended_code: 787, message: \"FOREIGN KEY constraint failed\" }"));
  // Read on the same connection, which would still see the row if the failed COMMIT had left the
  // transaction open. The zero therefore shows that it was rolled back.
  EXPECT_EQ(count("http_requests"), 0);
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes_.try_receive());

  // The work ended the transaction itself, so there is nothing left to roll back; its error wins.
  auto rolled_back = tx([](ClientDb& db) -> std::expected<int, ModelError> {
    (void)db.db().transaction().connection().execute("ROLLBACK");
    return std::unexpected(ModelError::generic_error("work failed"));
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error(), ModelError::generic_error("work failed"));

  // A new transaction can begin on the pool's only connection, so neither failure has left one
  // open.
  auto after = tx([](ClientDb& db) { return db.upsert(workspace("later"), kMainWindow); });
  EXPECT_TRUE(after) << after.error().message();
}

// A full disk makes SQLite roll the transaction back on its own. A work that carries on anyway
// must not have its later writes committed one by one, and the cause reported is the full disk.
TEST_F(ClientDbTest, FullDiskCommitsNothingAndReportsTheFullDisk) {
  bool later_refused = false;
  auto result = tx([&](ClientDb& db) -> std::expected<int, ModelError> {
    database::Connection& connection = db.db().transaction().connection();
    std::int64_t page_count = 0;
    {
      // The inner block closes this statement before the limit is set and the writes begin.
      auto pages = connection.prepare("PRAGMA page_count");
      if (!pages || !pages->step()) return std::unexpected(ModelError::sql_error("page_count"));
      page_count = pages->row().int64(0);
    }
    // The limit is set from the current size, because the size of a migrated database changes with
    // its schema. Two more pages leave room for a small row only.
    auto limited = connection.execute("PRAGMA max_page_count = " + std::to_string(page_count + 2));
    if (!limited) return std::unexpected(ModelError::sql_error(limited.error().text));

    // Stored before the disk fills up, so the zero count at the end shows that it was rolled back
    // as well.
    if (auto first = db.upsert(workspace("first"), kMainWindow); !first) return std::unexpected(first.error());
    Workspace big = workspace("big");
    // 1 << 20 is 1048576 characters, while two pages hold at most 131072 bytes even at SQLite's
    // largest page size of 65536.
    big.description.assign(1 << 20, 'x');
    auto refused = db.upsert(big, kMainWindow);
    EXPECT_FALSE(refused);
    // Ignored on purpose: the next write must not go on in autocommit.
    auto later = db.upsert(workspace("later"), kMainWindow);
    later_refused = !later;
    if (!later) {
      EXPECT_NE(later.error().message().find("full"), std::string::npos);
    }
    // The work claims success, so with_tx has to notice by itself that the transaction is gone.
    return 1;
  });
  EXPECT_TRUE(later_refused);
  ASSERT_FALSE(result);
  // The error is worded as a failed commit, but code 13 is the earlier full disk and not a
  // complaint about a missing transaction.
  EXPECT_EQ(result.error(),
            ModelError::generic_error(
                "Failed to commit transaction SqliteFailure { code: 13 (database or disk is full), "
                "extended_code: 13, message: \"database or disk is full\" }"));
  // Neither "first" nor "later" may remain: one was rolled back and the other refused.
  EXPECT_EQ(count("workspaces"), 0);
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes_.try_receive());
}

TEST_F(ClientDbTest, ConcurrentTransactionsRunOneAfterTheOtherAndTheirRunsDoNotInterleave) {
  // Marks when the first transaction's run has been handed over.
  struct MarkingSink : ChangeSink {
    ChangeQueue& inner;
    std::atomic<int>& runs;
    MarkingSink(ChangeQueue& q, std::atomic<int>& r) : inner(q), runs(r) {}
    void send(std::vector<ModelPayload> run) override {
      // The pause before handing over widens the gap after the commit. If the connection were
      // given back before the run was sent, the second transaction would start here and find
      // `runs` still at 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      inner.send(std::move(run));
      // Counted after the hand-over, so a value of 1 means that the first run is already in the
      // queue.
      ++runs;
    }
  };
  std::atomic<int> runs = 0;
  std::atomic<bool> first_began = false;
  MarkingSink sink(changes_, runs);

  std::thread first([&] {
    auto done = with_tx(*pool_, sink, [&](ClientDb& db) -> std::expected<int, ModelError> {
      // Set inside the work, when the connection is already held, so the second transaction cannot
      // overtake the first.
      first_began = true;
      for (const char* name : {"a1", "a2"}) {
        // Gives the second transaction time to ask for the connection while the first is still
        // writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (auto ws = db.upsert(workspace(name), kMainWindow); !ws) return std::unexpected(ws.error());
      }
      return 0;
    });
    EXPECT_TRUE(done);
  });
  while (!first_began) std::this_thread::yield();
  auto second = with_tx(*pool_, sink, [&](ClientDb& db) -> std::expected<int, ModelError> {
    EXPECT_EQ(runs.load(), 1);  // the first has sent its run before we got the connection
    if (auto ws = db.upsert(workspace("b1"), kMainWindow); !ws) return std::unexpected(ws.error());
    return 0;
  });
  // Joined before the ASSERT, which may leave the test: destroying a thread that is still joinable
  // ends the program.
  first.join();
  ASSERT_TRUE(second);
  std::vector<std::string> names;
  for (const auto& payload : changes_.drain()) names.push_back(std::get<Workspace>(payload.model).name);
  // The run of the first transaction comes whole, with b1 after it and not between a1 and a2.
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b1"}));
}

TEST_F(ClientDbTest, QueryManagerSendsEachCommittedTransactionAsOneRun) {
  // Keeps the runs apart, which the queue does not.
  struct RunRecorder : ChangeSink {
    std::vector<std::vector<ModelPayload>> runs;
    void send(std::vector<ModelPayload> run) override { runs.push_back(std::move(run)); }
  };
  // Shared with the manager, so the test can still look at the runs after handing the recorder
  // over.
  auto recorder = std::make_shared<RunRecorder>();
  // Both places get the same pool, so the manager works on the database that the fixture's helpers
  // read.
  QueryManager manager(DbPools{*pool_, *pool_}, recorder);

  auto stored = manager.with_tx([](ClientDb& db) -> std::expected<int, ModelError> {
    for (const char* name : {"a", "b", "c"}) {
      if (auto ws = db.upsert(workspace(name), kMainWindow); !ws) return std::unexpected(ws.error());
    }
    return 3;
  });
  ASSERT_TRUE(stored) << stored.error().message();
  // Three upserts in one transaction arrive as one run of three payloads, not as three runs.
  ASSERT_EQ(recorder->runs.size(), 1u);
  ASSERT_EQ(recorder->runs[0].size(), 3u);
  EXPECT_EQ(std::get<Workspace>(recorder->runs[0][2].model).name, "c");

  auto failed = manager.with_tx([](ClientDb& db) -> std::expected<int, ModelError> {
    if (auto ws = db.upsert(workspace("d"), kMainWindow); !ws) return std::unexpected(ws.error());
    return std::unexpected(ModelError::generic_error("stop"));
  });
  ASSERT_FALSE(failed);
  auto empty = manager.with_tx([](ClientDb&) -> std::expected<int, ModelError> { return 0; });
  ASSERT_TRUE(empty);
  EXPECT_EQ(recorder->runs.size(), 1u);  // no run for a rollback nor for an empty commit
  EXPECT_EQ(count("workspaces"), 3);
}

TEST_F(ClientDbTest, SettingsBootstrapCreatesTheDefaultsOnceAndNeverOverwritesAStoredRow) {
  // The work a start-up would run. It is called twice to show that the second call finds the row
  // and leaves it alone.
  auto bootstrap = [&] {
    return tx([](ClientDb& db) { return get_or_create_settings(db, UpdateSourceBackground{}); });
  };
  auto first = bootstrap();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, "default");
  // The times are set when the row is stored and cannot be known beforehand, so they are taken
  // from the result; the other fields must equal the defaults.
  Settings expected = default_settings();
  expected.created_at = first->created_at;
  expected.updated_at = first->updated_at;
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(rows("SELECT model, model_id, change, update_source FROM model_changes"),
            (Rows{{std::string("settings"), std::string("default"),
                   std::string(R"({"type":"upsert","created":true})"),
                   std::string(R"({"type":"background"})")}}));
  auto sent = changes_.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<Settings>(sent[0].model), *first);

  // A later start reads the stored row back and writes nothing.
  exec("UPDATE settings SET theme_dark = 'mine'");
  // Comparing all columns also catches a write that changes nothing but updated_at.
  const Rows before = rows("SELECT * FROM settings");
  auto second = bootstrap();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->theme_dark, "mine");
  EXPECT_EQ(rows("SELECT * FROM settings"), before);
  EXPECT_EQ(count("model_changes"), 1);
  EXPECT_FALSE(changes_.try_receive());

  // A stored row that cannot be read counts as missing: the defaults, with the damage named,
  // and the row left as it is.
  exec("CREATE TABLE kept_settings AS SELECT * FROM settings");
  // One value is text that does not parse as JSON, the other is text in place of a number. SQLite
  // stores both without complaint, so the damage appears only when the row is read.
  for (const char* damage : {"UPDATE settings SET proxy = 'not json'",
                             "UPDATE settings SET editor_font_size = 'abc'"}) {
    SCOPED_TRACE(damage);
    exec(damage);
    const Rows damaged = rows("SELECT * FROM settings");
    // Filled when the stored row could not be read. The call itself still succeeds, so this is how
    // a caller learns that the settings are not the user's own.
    std::optional<ModelError> why;
    auto defaults = tx([&](ClientDb& db) {
      return get_or_create_settings(db, UpdateSourceBackground{}, &why);
    });
    ASSERT_TRUE(defaults) << defaults.error().message();
    // Compared whole, times included, since these defaults were never stored.
    EXPECT_EQ(*defaults, default_settings());
    ASSERT_TRUE(why);
    EXPECT_EQ(why->kind(), ModelErrorKind::SqlError) << why->message();
    EXPECT_EQ(rows("SELECT * FROM settings"), damaged);
    // Puts the good row back, so the second kind of damage is tested by itself.
    exec("DELETE FROM settings; INSERT INTO settings SELECT * FROM kept_settings");
  }
  // Still the entry from the first start: falling back to defaults is neither journalled nor
  // announced.
  EXPECT_EQ(count("model_changes"), 1);
  EXPECT_FALSE(changes_.try_receive());
}

TEST_F(ClientDbTest, NewRecordsGoInFewStatementsWithTheRowsJournalAndPayloadsOfUpsertsOneByOne) {
  // An event refers to a response, which in turn needs a request and a workspace, so that chain is
  // stored first.
  auto response = tx([](ClientDb& db) -> std::expected<HttpResponse, ModelError> {
    auto ws = db.upsert(workspace("Home"), kMainWindow);
    if (!ws) return std::unexpected(ws.error());
    auto rq = db.upsert(request(ws->id, "Get"), kMainWindow);
    if (!rq) return std::unexpected(rq.error());
    HttpResponse r;
    r.workspace_id = ws->id;
    r.request_id = rq->id;
    return db.upsert(r, kMainWindow);
  });
  ASSERT_TRUE(response) << response.error().message();
  (void)changes_.drain();
  exec("DELETE FROM model_changes");
  // Each call builds new events for the same response, so batches do not share ids.
  const auto events = [&](std::size_t n) {
    std::vector<HttpResponseEvent> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(HttpResponseEvent::create(response->id, response->workspace_id,
                                              HttpResponseEventChunkReceived{i}));
    }
    return out;
  };

  // More than one statement's worth; the seventh already stored, so it and those after it in
  // its statement are upserted instead.
  for (const bool with_stored : {false, true}) {
    SCOPED_TRACE(with_stored);
    auto batch = events(40);
    if (with_stored) {
      // Storing batch[6] beforehand makes the plain insert of its statement clash on the id.
      auto first = tx([&](ClientDb& db) { return db.upsert(batch[6], kMainWindow); });
      ASSERT_TRUE(first) << first.error().message();
      (void)changes_.drain();
      exec("DELETE FROM model_changes");
    }
    auto stored = tx([&](ClientDb& db) { return db.insert_new(batch, kMainWindow); });
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), batch.size());
    const auto sent = changes_.drain();
    ASSERT_EQ(sent.size(), batch.size());
    const Rows journal = rows("SELECT model, model_id, change, update_source, payload FROM model_changes ORDER BY id");
    ASSERT_EQ(journal.size(), batch.size());
    // The last record that got a new creation time; the overwritten one is left out of the order
    // check.
    const HttpResponseEvent* previous = nullptr;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(i);
      const HttpResponseEvent& record = (*stored)[i];
      EXPECT_EQ(record.id, batch[i].id);
      const bool overwritten = with_stored && i == 6;  // keeps its first creation time
      if (!overwritten) {
        if (previous) {
          // Strictly less: records written by one statement still need different times, or sorting
          // by created_at could mix them up.
          EXPECT_LT(previous->created_at, record.created_at);  // the timeline's order
        }
        previous = &record;
      }
      // What upsert would have read back.
      auto read = tx([&](ClientDb& db) { return db.db().find_one<HttpResponseEvent>("id", record.id); });
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(record, *read);
      // Only the record stored beforehand counts as an update: for i == 6 in the second round this
      // gives {false}, elsewhere {true}.
      const ModelPayload expected{AnyModel(std::in_place_type<HttpResponseEvent>, *read), kMainWindow,
                                  ModelChangeUpsert{!(with_stored && i == 6)}};
      EXPECT_EQ(sent[i], expected);
      EXPECT_EQ(journal[i], (std::vector<Value>{std::string("http_response_event"), record.id,
                                                codec::to_json_text(expected.change),
                                                codec::to_json_text(kMainWindow),
                                                codec::to_json_text(expected)}));
    }
    // Empties the journal for the next round, which counts its rows again.
    exec("DELETE FROM model_changes");
  }

  // After other writes of the transaction, the run's payloads follow theirs.
  {
    auto run = events(3);
    std::string earlier;
    auto stored = tx([&](ClientDb& db) -> std::expected<std::vector<HttpResponseEvent>, ModelError> {
      auto first = db.upsert(events(1)[0], kMainWindow);
      if (!first) return std::unexpected(first.error());
      // Kept outside the work, because the transaction returns only the records of the batch.
      earlier = first->id;
      return db.insert_new(run, kMainWindow);
    });
    ASSERT_TRUE(stored) << stored.error().message();
    const auto sent = changes_.drain();
    // One payload from the upsert and three from the batch.
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::string> ids;
    for (const ModelPayload& payload : sent) ids.push_back(std::get<HttpResponseEvent>(payload.model).id);
    EXPECT_EQ(ids, (std::vector<std::string>{earlier, (*stored)[0].id, (*stored)[1].id, (*stored)[2].id}));
    exec("DELETE FROM model_changes");
  }

  // A failure writes nothing of the batch.
  auto orphans = events(3);
  // No such response exists, so the foreign key refuses the events, and the error must reach the
  // caller instead of ending in a shorter result.
  for (auto& event : orphans) event.response_id = "rs_missing";
  auto refused = tx([&](ClientDb& db) { return db.insert_new(orphans, kMainWindow); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ModelErrorKind::SqlError);
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes_.try_receive());
}

}  // namespace
}  // namespace quib::models
