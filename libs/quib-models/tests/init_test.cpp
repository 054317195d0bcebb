#include "quib/models/init.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quib/models/http_request.hpp"
#include "quib/models/settings.hpp"
#include "quib/models/workspace.hpp"
#include "quib/models/log.hpp"
#include "quib/models/migrate.hpp"
#include "quib/models/queries.hpp"
#include "schema_snapshot.hpp"

namespace quib::models {
namespace {

namespace fs = std::filesystem;
using test_support::query_text;

// A temporary data directory (created by init itself) with the start-up loggers captured.
class ModelsInit : public ::testing::Test {
 protected:
  // Names the directories without creating them, so init has to make the missing parents itself.
  // The random number keeps concurrent or aborted runs out of each other's files.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quib_init_" + std::to_string(std::random_device{}()));
    dir_ = root_ / "app" / "data";
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    // The sink goes on before the test body runs, so the lines init writes while it starts are
    // captured as well.
    for (spdlog::logger* logger : {&log(), &migrate_log(), &blob_manager_log()}) {
      logger->sinks().push_back(sink_);
    }
  }
  // Undoes SetUp in reverse. pop_back takes off the last sink, which is the one SetUp pushed as
  // long as a test adds none of its own. It has to come off here because the loggers outlive the
  // fixture, while the sink writes into captured_ by reference.
  void TearDown() override {
    for (spdlog::logger* logger : {&log(), &migrate_log(), &blob_manager_log()}) {
      logger->sinks().pop_back();
    }
    // The databases are locals of the test bodies, so their pools are gone before the files are
    // deleted. A directory that was never created is no error for remove_all.
    fs::remove_all(root_);
  }

  fs::path db_path() const { return dir_ / "db.sqlite"; }
  fs::path blob_path() const { return dir_ / "blobs.sqlite"; }

  std::expected<Databases, ModelError> init_both() { return init(db_path(), blob_path()); }

  // Empties the buffer as it reads it, so a second call returns just the lines logged since the
  // first.
  std::string take_log() {
    std::string out = captured_.str();
    captured_.str("");
    return out;
  }

  fs::path root_;
  fs::path dir_;
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Checks out every connection a pool may hold at once; each must carry the set-up pragmas.
void expect_every_connection_set_up(database::DbPool& pool, std::size_t max, const char* name) {
  // Names the pool in failure output, since the four calls share the assertions below.
  SCOPED_TRACE(name);
  EXPECT_EQ(pool.options().max_size, max);
  // Holding the connections is what makes the loop reach new ones: if each were given back after
  // its round, the pool could hand out the same one again and the rest would go unchecked.
  std::vector<database::PooledConnection> held;
  for (std::size_t i = 0; i < max; ++i) {
    auto connection = pool.get();
    ASSERT_TRUE(connection) << connection.error().text;
    auto& db = connection->get();
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(query_text(db, "PRAGMA synchronous"), "1\n");
    EXPECT_EQ(query_text(db, "PRAGMA busy_timeout"), "5000\n");
    EXPECT_EQ(query_text(db, "PRAGMA foreign_keys"), "1\n");
    held.push_back(std::move(*connection));
  }
  // With max connections held, the pool has opened exactly that many. The main read pool, for
  // example, starts with 2 open and has to open 18 more on demand to reach 20.
  EXPECT_EQ(pool.open_count(), max);
}

// Checks the open counts before anything is checked out, since the helper drives each pool to its
// maximum and leaves the minimums unobservable afterwards.
TEST_F(ModelsInit, OpensThePoolsWithTheirSizesAndSetsUpEveryConnection) {
  auto databases = init_both();
  ASSERT_TRUE(databases) << databases.error().message();
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  EXPECT_TRUE(fs::is_regular_file(blob_path()));

  // The idle minimums are open as soon as init returns.
  QueryManager& main = databases->query_manager;
  BlobManager& blobs = databases->blob_manager;
  EXPECT_EQ(main.read_pool().open_count(), 2u);
  EXPECT_EQ(main.write_pool().open_count(), 1u);
  EXPECT_EQ(blobs.read_pool().open_count(), 1u);
  EXPECT_EQ(blobs.write_pool().open_count(), 1u);

  expect_every_connection_set_up(main.read_pool(), 20, "main read");
  expect_every_connection_set_up(main.write_pool(), 1, "main write");
  expect_every_connection_set_up(blobs.read_pool(), 10, "blob read");
  expect_every_connection_set_up(blobs.write_pool(), 1, "blob write");

  // Every main connection, not just the migrating one, has the id functions.
  auto read = main.read_pool().get();
  ASSERT_TRUE(read);
  // regex_match has to cover the whole text, so the pattern includes the newline that ends the row
  // in query_text's output.
  EXPECT_TRUE(std::regex_match(query_text(read->get(), "SELECT generate_prefixed_model_id('rq')"),
                               std::regex("rq_[0-9A-Za-z]{10}\n")));
}

// Reads the new files back through the pools init returned, then uses the captured log to prove
// that the main database is finished before the blob database is begun.
TEST_F(ModelsInit, AFreshStartBuildsBothSchemasAndBooksEveryMigration) {
  auto databases = init_both();
  ASSERT_TRUE(databases) << databases.error().message();

  auto main = *databases->query_manager.read_pool().get();
  // The golden snapshot is of the migrations alone, without the runner's bookkeeping table.
  std::string schema = test_support::schema_snapshot(main.get());
  ASSERT_TRUE(schema.starts_with("table _sqlx_migrations\n")) << schema;
  // Cuts the bookkeeping table off the front. The search starts at 1 to get past the opening
  // "table ", and the + 1 also drops the newline before the next table, so the rest begins with
  // "table " as the golden text does. Were no further table found, npos + 1 would wrap to 0,
  // nothing would be erased, and the comparison below would fail.
  schema.erase(0, schema.find("\ntable ", 1) + 1);
  EXPECT_EQ(schema, test_support::golden_schema());
  // The count and the sum agree only when the success flags add up to one per row, so a migration
  // booked with 0 would show as 75|74.
  EXPECT_EQ(query_text(main.get(), "SELECT COUNT(*), SUM(success) FROM _sqlx_migrations"),
            "75|75\n");
  std::istringstream checksums(query_text(main.get(), "SELECT checksum FROM _sqlx_migrations"));
  // 96 hex digits are 48 bytes. The checksum column is a blob, which query_text prints as 0x
  // followed by upper-case digits.
  const std::regex hex("^0x[0-9A-F]{96}$");
  int checked = 0;
  for (std::string line; std::getline(checksums, line); ++checked) {
    EXPECT_TRUE(std::regex_match(line, hex)) << line;
  }
  // Without this count an empty result would pass, because the loop would have no line to reject.
  EXPECT_EQ(checked, 75);

  auto blob = *databases->blob_manager.read_pool().get();
  EXPECT_EQ(query_text(blob.get(), "SELECT version FROM _blob_migrations"),
            "00000000000000\n");

  const std::string logged = take_log();
  const auto app = logged.find("Initializing app database \"" + db_path().string() + "\"");
  const auto ran = logged.find("Ran 75/75 migrations");
  const auto blobs = logged.find("Initializing blobs database \"" + blob_path().string() + "\"");
  // The three finds are checked for npos before their positions are compared. npos is the largest
  // value of its type, so a missing later line would otherwise satisfy EXPECT_LT.
  ASSERT_NE(app, std::string::npos) << logged;
  ASSERT_NE(ran, std::string::npos) << logged;
  ASSERT_NE(blobs, std::string::npos) << logged;
  EXPECT_LT(app, ran);
  EXPECT_LT(ran, blobs);
}

// The inner block ends the first start: its pools are destroyed at the closing brace, so the
// second init opens the files anew.
TEST_F(ModelsInit, ASecondStartRunsNoMigrationAndKeepsTheData) {
  {
    auto first = init_both();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->blob_manager.with_tx([](BlobWriteContext& blobs) {
      return blobs.insert_body("rs_1.request", std::vector<std::uint8_t>{1, 2, 3});
    }));
  }
  // Throws away the first start's lines, so that the searches below see the second start alone.
  take_log();

  auto second = init_both();
  ASSERT_TRUE(second) << second.error().message();
  const std::string logged = take_log();
  EXPECT_NE(logged.find("No migrations to run out of 75"), std::string::npos) << logged;
  EXPECT_NE(logged.find("No blob migrations to run"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Applying"), std::string::npos) << logged;
  auto body = second->blob_manager.connect().value().read_body("rs_1.request");
  ASSERT_TRUE(body);
  // The bytes written before the restart come back unchanged, so the second start neither
  // recreated nor emptied the blob file.
  EXPECT_EQ(*body, (std::vector<std::uint8_t>{1, 2, 3}));
}

// Follows the read pools' idle counts while a context is alive and after its scope ends, which
// shows that the context's lifetime is what holds the connection.
TEST_F(ModelsInit, ReadContextsReturnTheirConnectionAndSeeCommittedWrites) {
  auto databases = init_both();
  ASSERT_TRUE(databases) << databases.error().message();
  QueryManager main = databases->query_manager;  // copies share the pools
  ASSERT_TRUE(main.with_tx([](ClientDb& db) {
    Workspace workspace;
    workspace.id = "wk_1";
    HttpRequest request;
    request.workspace_id = "wk_1";
    if (auto stored = db.upsert(workspace, UpdateSourceBackground{}); !stored) {
      // Both returns of the lambda must have the same type for deduction to work, so the error is
      // wrapped as an expected of HttpRequest, the type the last upsert returns.
      return std::expected<HttpRequest, ModelError>(std::unexpect, stored.error());
    }
    return db.upsert(request, UpdateSourceBackground{});
  }));
  {
    auto read = main.connect().value();
    // The read pool keeps 2 connections open, so one in use leaves 1 idle. The context came from
    // the copy and the count from the original, so this also proves that the two share a pool.
    EXPECT_EQ(databases->query_manager.read_pool().idle_count(), 1u);
    auto listed = read.db().find_all<HttpRequest>();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->size(), 1u);
  }
  EXPECT_EQ(databases->query_manager.read_pool().idle_count(), 2u);
  {
    auto blob = databases->blob_manager.connect().value();
    // The blob read pool starts with a single connection, so one context takes its idle count from
    // 1 to 0.
    EXPECT_EQ(databases->blob_manager.read_pool().idle_count(), 0u);
  }
  EXPECT_EQ(databases->blob_manager.read_pool().idle_count(), 1u);
}

// A one-connection pool over `path` that waits only briefly for its connection.
database::DbPool short_wait_pool(const fs::path& path, std::chrono::milliseconds wait) {
  database::PoolOptions options;
  options.path = path.string();
  options.max_size = 1;
  options.min_idle = 1;
  options.connection_wait = wait;
  auto pool = database::DbPool::open(std::move(options));
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so cannot be
  // used in a function that returns a pool.
  EXPECT_TRUE(pool) << pool.error().text;
  return std::move(*pool);
}

// An exhausted read pool is an error value of connect(), not a throw, once its wait has passed;
// the held connection given back, connect() succeeds again.
TEST_F(ModelsInit, ConnectOnAnExhaustedReadPoolGivesThePoolErrorOnceTheWaitEnds) {
  // Long enough to measure and short enough to keep the test quick, as each manager sits out one
  // full wait.
  constexpr std::chrono::milliseconds kWait{100};
  auto pools = [&](const fs::path& path) {
    return DbPools{short_wait_pool(path, kWait), short_wait_pool(path, kWait)};
  };
  // The managers are built straight from the short-wait pools, without init, so that the size of 1
  // and the wait of 100 ms apply.
  QueryManager queries(pools(db_path()), std::make_shared<ChangeQueue>());
  BlobManager blobs(pools(blob_path()));

  // The generic parameter lets one body serve both managers, which differ here just in the text
  // put before the pool's own reason.
  auto expect_exhausted = [&](auto& manager, std::string_view text) {
    SCOPED_TRACE(text);
    {
      // Takes the read pool's single connection, so the connect() below has none to get.
      auto held = manager.read_pool().get();
      ASSERT_TRUE(held);
      const auto start = std::chrono::steady_clock::now();
      auto connected = manager.connect();
      // The clock started before connect(), so at least 100 ms must have passed. A connect() that
      // gave up at once would return the same error but fail here.
      EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().kind(), ModelError::Kind::SqlPoolError);
      // payload() is the bare text, and message() puts the prefix for the error's kind in front of
      // it.
      EXPECT_EQ(connected.error().payload(), text);
      EXPECT_EQ(connected.error().message(), "SQL Pool error: " + std::string(text));
    }
    // The inner block has returned the held connection by now, so the earlier timeout has left no
    // lasting mark on the pool.
    EXPECT_TRUE(manager.connect());
  };
  expect_exhausted(queries,
                   "Failed to get a new DB connection from the pool: timed out waiting for "
                   "connection");
  expect_exhausted(blobs, "Failed to get blob DB connection from pool: timed out waiting for "
                          "connection");
}

// Writing takes a write transaction: a read context has no write operations and no connection
// to write through, and the read pool's connections refuse writes as well.
template <class C>
concept CanUpsert = requires(C& c, const Workspace& w, const UpdateSource& s) { c.upsert(w, s); };
// A call that does not compile makes the concept false instead of breaking the build, which is
// what lets the assertions below state that an operation is absent.
template <class C>
concept CanDelete = requires(C& c, const Workspace& w) { c.delete_record(w); };
template <class C>
concept ExposesConnection = requires(C& c) { c.connection(); };
template <class C>
concept CanInsertChunk = requires(C& c, const BodyChunk& chunk) { c.insert_chunk(chunk); };
static_assert(!CanUpsert<DbContext> && !CanDelete<DbContext> && !ExposesConnection<DbContext>);
// The positive half keeps the negative half honest: if upsert were renamed, CanUpsert would be
// false for every type and the assertion above would pass without proving anything.
static_assert(CanUpsert<DbWriteContext> && CanDelete<DbWriteContext>);
static_assert(!CanInsertChunk<BlobContext> && !ExposesConnection<BlobContext>);
static_assert(CanInsertChunk<BlobWriteContext>);

// The query functions keep the split: a reader is no ClientDb, so no write takes it, while the
// reads take either handle.
template <class Db>
constexpr std::array<bool, 5> kWritesTaking = {
    std::is_invocable_v<decltype(&upsert_environment), Db&, const Environment&,
                        const UpdateSource&, std::string_view>,
    std::is_invocable_v<decltype(&set_key_value), Db&, std::string_view, std::string_view,
                        std::string, const UpdateSource&>,
    std::is_invocable_v<decltype(&delete_folder_by_id), Db&, std::string_view, const UpdateSource&>,
    std::is_invocable_v<decltype(&upsert_workspace), Db&, const Workspace&, const UpdateSource&>,
    std::is_invocable_v<decltype(&prune_model_changes_before), Db&, std::chrono::milliseconds, std::int64_t>,
};
// One entry per write function, true when it accepts the handle. None may accept a reader, and the
// next assertion demands the opposite of ClientDb, so a changed signature cannot turn entries
// false unnoticed.
static_assert(std::ranges::none_of(kWritesTaking<ClientDbReader>, std::identity{}));
static_assert(std::ranges::all_of(kWritesTaking<ClientDb>, std::identity{}));
static_assert(std::is_invocable_v<decltype(&get_settings), ClientDbReader&> &&
              std::is_invocable_v<decltype(&get_settings), ClientDb&>);

// The run-time side of the split: even raw SQL on a connection from a read pool is turned down, by
// SQLite itself.
TEST_F(ModelsInit, ReadPoolConnectionsRefuseWrites) {
  auto databases = init_both();
  ASSERT_TRUE(databases) << databases.error().message();
  for (database::DbPool* pool :
       {&databases->query_manager.read_pool(), &databases->blob_manager.read_pool()}) {
    auto read = pool->get();
    ASSERT_TRUE(read);
    auto written = read->get().execute("CREATE TABLE stray (x)");
    ASSERT_FALSE(written);
    // SQLite's message for this is "attempt to write a readonly database"; searching for one word
    // of it tells the refusal from some other failure of the statement.
    EXPECT_NE(written.error().text.find("readonly"), std::string::npos) << written.error().text;
  }
}

// The first insert succeeds inside the transaction and the second fails, so there is a written
// chunk that the rollback has to take away.
TEST_F(ModelsInit, ABlobTransactionRollsBackWhenItsWorkFails) {
  auto databases = init_both();
  ASSERT_TRUE(databases) << databases.error().message();
  auto failed = databases->blob_manager.with_tx([](BlobWriteContext& blobs) {
    auto first = blobs.insert_body("rs_1.request", std::vector<std::uint8_t>{1});
    // Returning the failed result is how the work tells with_tx to roll back.
    if (!first) return first;
    return blobs.insert_body("rs_1.request", std::vector<std::uint8_t>{2});  // index 0 again
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ModelError::Kind::SqlError);
  auto chunks = databases->blob_manager.connect().value().get_chunks("rs_1.request");
  ASSERT_TRUE(chunks);
  // One chunk here would mean that the first insert had outlived the failed transaction.
  EXPECT_TRUE(chunks->empty());
}

// Covers both halves of the bootstrap: the first start writes one row, one journal entry and one
// queued payload, and a restart adds nothing to any of them.
TEST_F(ModelsInit, AFreshStartStoresTheDefaultSettingsOnceAndQueuesTheirPayload) {
  std::string stored_row;
  {
    auto first = init_both();
    ASSERT_TRUE(first) << first.error().message();
    auto read = first->query_manager.connect().value();
    auto raw = *first->query_manager.read_pool().get();
    auto settings = read.db().find_one<Settings>("id", "default");
    ASSERT_TRUE(settings) << settings.error().message();
    Settings expected = default_settings();
    // The time stamps are set when the row is stored, so they are copied from it; the other fields
    // have to match the defaults.
    expected.created_at = settings->created_at;
    expected.updated_at = settings->updated_at;
    EXPECT_EQ(*settings, expected);
    EXPECT_EQ(query_text(raw.get(), "SELECT COUNT(*) FROM settings"), "1\n");
    EXPECT_EQ(query_text(raw.get(),
                         "SELECT model, model_id, change, update_source FROM model_changes"),
              "settings|default|{\"type\":\"upsert\",\"created\":true}|{\"type\":\"background\"}\n");
    // Kept as text, time stamps included, so that the comparison after the restart also notices a
    // row rewritten with equal settings.
    stored_row = query_text(raw.get(), "SELECT * FROM settings");

    // The bootstrap's run waits on the receiving end until someone drains it.
    auto sent = first->change_rx->drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<Settings>(sent[0].model), *settings);
    // The true is the created flag, as the row did not exist before.
    EXPECT_EQ(sent[0].change, ModelChangeEvent(ModelChangeUpsert{true}));
    EXPECT_EQ(sent[0].update_source, UpdateSource(UpdateSourceBackground{}));
  }

  auto second = init_both();
  ASSERT_TRUE(second) << second.error().message();
  auto read = *second->query_manager.read_pool().get();
  EXPECT_EQ(query_text(read.get(), "SELECT * FROM settings"), stored_row);
  EXPECT_EQ(query_text(read.get(), "SELECT COUNT(*) FROM model_changes"), "1\n");
  // A non-empty queue here would mean that the restart had announced settings it did not write.
  EXPECT_FALSE(second->change_rx->try_receive());
}

// Looks at the channel at three moments: inside the open transaction, after its commit, and after
// a transaction that failed.
TEST_F(ModelsInit, WriteTransactionsSendTheirRunAfterCommitToTheReceivingEnd) {
  auto databases = init_both();
  ASSERT_TRUE(databases) << databases.error().message();
  // Takes the bootstrap's payload out of the queue, so the counts below cover this test's writes
  // alone.
  ASSERT_EQ(databases->change_rx->drain().size(), 1u);  // the settings bootstrap
  QueryManager main = databases->query_manager;        // copies share the channel
  const UpdateSource source = UpdateSourceWindow{"main"};

  auto stored = main.with_tx([&](ClientDb& db) -> std::expected<HttpRequest, ModelError> {
    Workspace workspace;
    workspace.name = "Home";
    auto ws = db.upsert(workspace, source);
    if (!ws) return std::unexpected(ws.error());
    HttpRequest request;
    // Uses the id of the stored workspace, because the local one was given none.
    request.workspace_id = ws->id;
    auto rq = db.upsert(request, source);
    if (!rq) return std::unexpected(rq.error());
    // Nothing leaves before COMMIT.
    EXPECT_FALSE(databases->change_rx->try_receive());
    return rq;
  });
  ASSERT_TRUE(stored) << stored.error().message();
  auto sent = databases->change_rx->drain();
  // One payload for each upsert, in the order they were made: the workspace, then the request.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(model_tag(sent[0].model), "workspace");
  EXPECT_EQ(std::get<HttpRequest>(sent[1].model), *stored);
  // A reader reacting to the run finds the committed rows.
  auto found = main.connect().value().db().find_one<HttpRequest>("id", stored->id);
  EXPECT_TRUE(found) << found.error().message();

  // The upsert works and the error comes after it, so there is both a row to roll back and a
  // payload to discard.
  auto failed = databases->query_manager.with_tx([&](ClientDb& db) -> std::expected<int, ModelError> {
    Workspace workspace;
    workspace.name = "Gone";
    if (auto ws = db.upsert(workspace, source); !ws) return std::unexpected(ws.error());
    return std::unexpected(ModelError::generic_error("stop"));
  });
  ASSERT_FALSE(failed);
  // with_tx hands the work's own error back unchanged.
  EXPECT_EQ(failed.error(), ModelError::generic_error("stop"));
  EXPECT_FALSE(databases->change_rx->try_receive());
  // The one row is "Home" from the first transaction; "Gone" would have made it 2.
  EXPECT_EQ(query_text(main.read_pool().get()->get(), "SELECT COUNT(*) FROM workspaces"), "1\n");
}

// Committing must not depend on a listener: with the receiver destroyed the payload has nowhere to
// go, yet the row is stored and with_tx reports success.
TEST_F(ModelsInit, AWriteStillCommitsWhenTheReceivingEndIsGone) {
  auto databases = init_both();
  ASSERT_TRUE(databases) << databases.error().message();
  databases->change_rx.reset();
  auto stored = databases->query_manager.with_tx([](ClientDb& db) {
    Workspace workspace;
    workspace.name = "Unheard";
    return db.upsert(workspace, UpdateSourceBackground{});
  });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(query_text(databases->query_manager.read_pool().get()->get(),
                       "SELECT name FROM workspaces"),
            "Unheard\n");
}

// Makes the bootstrap's insert fail on an already migrated database, so the error cannot come from
// a migration.
TEST_F(ModelsInit, AFailingSettingsBootstrapIsInitsError) {
  ASSERT_TRUE(init_both());
  {
    auto db = database::Connection::open(db_path().string());
    ASSERT_TRUE(db);
    // The row has to go first: a start that finds settings inserts none, and the trigger below
    // would never fire.
    ASSERT_TRUE(db->execute("DELETE FROM settings"));
    // RAISE(ABORT) fails the INSERT with the given text, which the test then looks for in the
    // error init returns.
    ASSERT_TRUE(db->execute("CREATE TRIGGER no_settings BEFORE INSERT ON settings "
                            "BEGIN SELECT RAISE(ABORT, 'no settings'); END"));
  }
  auto failed = init_both();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ModelError::Kind::SqlError) << failed.error().message();
  EXPECT_NE(failed.error().payload().find("no settings"), std::string::npos)
      << failed.error().payload();
}

// Plants a table that the first migration also creates, so the main database fails before the blob
// database is reached.
TEST_F(ModelsInit, AFailingMainMigrationLeavesTheBlobFileUncreated) {
  // SQLite creates a missing file but not a missing directory, and here the file is opened before
  // init has run.
  fs::create_directories(dir_);
  {
    auto db = database::Connection::open(db_path().string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE workspaces (id TEXT)"));  // the first file creates it
  }
  auto failed = init_both();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ModelError::Kind::MigrationError);
  EXPECT_NE(failed.error().payload().find("20230225181302_init.sql failed"), std::string::npos)
      << failed.error().payload();
  // The blob file is absent because init returned on the migration error instead of going on to
  // the second database.
  EXPECT_FALSE(fs::exists(blob_path()));
}

TEST_F(ModelsInit, AnUncreatableDirectoryIsAnIoErrorBeforeAnythingOpens) {
  fs::create_directories(root_);
  // A regular file now occupies the name "app", so the path app/data below it cannot be created.
  // The temporary stream is closed at the end of the statement, before init runs.
  std::ofstream(root_ / "app") << "a file where the directory should be";
  auto failed = init_both();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ModelError::Kind::Io);
  EXPECT_FALSE(fs::exists(blob_path()));
}

}  // namespace
}  // namespace quib::models
