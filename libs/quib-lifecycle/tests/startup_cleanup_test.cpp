// The start-up maintenance over a real db.sqlite, blobs.sqlite and responses directory: states
// closed without a journal row, orphaned bodies and files removed, a failing step (or a failed
// lookup) that rolls back and deletes nothing, and the sweep that runs beside sends.
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "quib/lifecycle/startup_cleanup.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/maintenance.hpp"
#include "quib/models/recording.hpp"
#include "sql.hpp"

namespace quib::lifecycle {
namespace {

using namespace quib::models;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const UpdateSource kImport = UpdateSourceImport{};

// Gives each test its own databases and responses directory, seeded with one request of each kind
// for history entries to refer to. The helpers clear the journal and the change channel after each
// record they store, so what a test finds there afterwards comes from the code under test or from
// its own SQL.
class StartupCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("quib_lifecycle_" + std::to_string(std::random_device{}()));
    auto databases = init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    databases_.emplace(std::move(*databases));
    fs::create_directories(responses());
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    // Level, logger name and message, with no time, so a test can compare the whole output with a
    // fixed string.
    sink_->set_pattern("%l %n %v");
    // The logger outlives the fixture, so TearDown has to take this sink off again; it writes into
    // captured_, which goes with the fixture.
    log().sinks().push_back(sink_);

    auto seeded = qm().with_tx([&](ClientDb& db) -> std::expected<int, ModelError> {
      Workspace ws;
      ws.id = "wk_1";
      HttpRequest request;
      request.id = "rq_1";
      request.workspace_id = ws.id;
      GrpcRequest grpc;
      grpc.id = "gr_1";
      grpc.workspace_id = ws.id;
      WebsocketRequest websocket;
      websocket.id = "wr_1";
      websocket.workspace_id = ws.id;
      // The chain stops at the first failed write, and the error returned for it makes the
      // transaction roll back.
      if (!db.upsert(ws, kImport) || !db.upsert(request, kImport) || !db.upsert(grpc, kImport) ||
          !db.upsert(websocket, kImport)) {
        return std::unexpected(ModelError::generic_error("seed"));
      }
      return 0;
    });
    ASSERT_TRUE(seeded) << seeded.error().message();
    // The seeding's own journal rows and queued changes would otherwise show up in the checks for
    // none.
    exec("DELETE FROM model_changes");
    databases_->change_rx->drain();
  }
  void TearDown() override {
    log().sinks().pop_back();
    // The databases are closed before their files are removed.
    databases_.reset();
    fs::remove_all(dir_);
  }

  QueryManager& qm() { return databases_->query_manager; }
  BlobManager& blobs() { return databases_->blob_manager; }
  fs::path responses() const { return dir_ / "responses"; }

  void exec(const std::string& sql) { test_sql::exec(qm(), sql); }
  std::string text(const std::string& sql) { return test_sql::text(qm(), sql); }
  // When the query fails, text() gives an empty string and stoll throws, so a broken query cannot
  // pass as a count of zero.
  std::int64_t count(const std::string& sql) { return std::stoll(text("SELECT COUNT(*) " + sql)); }

  template <class T>
  void store(const T& record) {
    auto stored = qm().with_tx([&](ClientDb& db) { return db.upsert(record, kImport); });
    ASSERT_TRUE(stored) << stored.error().message();
    exec("DELETE FROM model_changes");
    databases_->change_rx->drain();
  }
  // A history entry of the seeded request of its kind, last written in 2020.
  template <class T, class State>
  void entry(const std::string& id, const std::string& request_id, State state) {
    T record;
    record.id = id;
    record.workspace_id = "wk_1";
    record.request_id = request_id;
    record.state = state;
    // A fixed old time lets a test see that closing an entry leaves its updated_at alone.
    record.updated_at = {2020, 1, 1};
    store(record);
  }
  void response(const std::string& id, HttpResponseState state) {
    entry<HttpResponse>(id, "rq_1", state);
  }
  void grpc(const std::string& id, GrpcConnectionState state) {
    entry<GrpcConnection>(id, "gr_1", state);
  }
  void websocket(const std::string& id, WebsocketConnectionState state) {
    entry<WebsocketConnection>(id, "wr_1", state);
  }
  void body(const std::string& body_id) {
    // Counts on across the tests of the process, so no two chunks share an id.
    static int n = 0;
    const std::vector<std::uint8_t> data{1};
    auto done = blobs().with_tx([&](BlobWriteContext& blob) {
      return blob.insert_chunk({"bc_" + std::to_string(++n), body_id, 0, data});
    });
    ASSERT_TRUE(done) << done.error().message();
  }
  // The number of chunks stored for the body: 1 when it was kept, 0 when it is gone, and -1 after
  // a failed lookup, which matches neither expectation.
  std::int64_t bodies(const std::string& body_id) {
    auto chunks = blobs().connect().value().get_chunks(body_id);
    EXPECT_TRUE(chunks);
    return chunks ? static_cast<std::int64_t>(chunks->size()) : -1;
  }
  // The stream is a temporary, so the file is written and closed by the end of the statement.
  void file(const std::string& name) { std::ofstream(responses() / name) << "x"; }

  fs::path dir_;
  std::optional<Databases> databases_;
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Every kind gets entries in unfinished states beside a closed one. The unfinished ones must end
// up closed with an error that says so, and the closed one must stay as it was.
TEST_F(StartupCleanup, UnfinishedStatesAreClosedWithoutJournalRows) {
  response("rs_init", HttpResponseState::Initialized);
  response("rs_conn", HttpResponseState::Connected);
  response("rs_done", HttpResponseState::Closed);
  // An error stored before the start must survive, with the interruption added after it and "; "
  // between the two.
  exec("UPDATE http_responses SET error = 'body not stored' WHERE id = 'rs_init'");
  grpc("gc_1", GrpcConnectionState::Connected);
  grpc("gc_2", GrpcConnectionState::Initialized);
  grpc("gc_done", GrpcConnectionState::Closed);
  exec("UPDATE grpc_connections SET error = 'deadline exceeded' WHERE id = 'gc_2'");
  websocket("wc_1", WebsocketConnectionState::Closing);
  websocket("wc_2", WebsocketConnectionState::Initialized);
  websocket("wc_3", WebsocketConnectionState::Connected);
  websocket("wc_done", WebsocketConnectionState::Closed);
  // An empty error counts as none: wc_3 must end with the bare interruption text, without a
  // leading "; ".
  exec("UPDATE websocket_connections SET error = '' WHERE id = 'wc_3'");
  exec("UPDATE websocket_connections SET error = 'refused' WHERE id = 'wc_2'");
  // One journal row two hours old goes, a recent one stays.
  exec("INSERT INTO model_changes (model, model_id, change, update_source, payload, clock_ms) "
       "VALUES ('x', 'old', '{}', '{}', '{}', " + test_sql::journal_clock_ago(std::chrono::hours(2)) + "), "
       "('x', 'new', '{}', '{}', '{}', " + test_sql::journal_clock_ago(std::chrono::minutes(10)) + ")");

  ASSERT_TRUE(run_startup_cleanup(qm(), blobs(), responses()));
  EXPECT_EQ(count("FROM http_responses WHERE state <> 'closed'"), 0);
  EXPECT_EQ(count("FROM grpc_connections WHERE state <> 'closed'"), 0);
  EXPECT_EQ(count("FROM websocket_connections WHERE state <> 'closed'"), 0);
  // All three responses, the two just closed included, still carry the time they were stored with.
  EXPECT_EQ(count("FROM http_responses WHERE updated_at = '2020-01-01 00:00:00'"), 3);
  // An interrupted response must not read as a complete success; an earlier error stays first.
  const std::string interrupted(kInterruptedResponseError);
  EXPECT_EQ(text("SELECT error FROM http_responses WHERE id = 'rs_conn'"), interrupted);
  EXPECT_EQ(text("SELECT error FROM http_responses WHERE id = 'rs_init'"),
            "body not stored; " + interrupted);
  EXPECT_EQ(count("FROM http_responses WHERE id = 'rs_done' AND error IS NULL"), 1);
  // Connections and calls cut off the same way say so in their own words.
  const std::string call(kInterruptedGrpcError);
  const std::string socket(kInterruptedWebsocketError);
  // The wording is spelled out here, so a change to the constants cannot slip through the
  // comparisons below, which use the constants themselves.
  EXPECT_EQ(call, "The call was interrupted and its messages may be incomplete");
  EXPECT_EQ(socket, "The connection was interrupted and its messages may be incomplete");
  EXPECT_EQ(text("SELECT error FROM grpc_connections WHERE id = 'gc_1'"), call);
  EXPECT_EQ(text("SELECT error FROM grpc_connections WHERE id = 'gc_2'"),
            "deadline exceeded; " + call);
  EXPECT_EQ(text("SELECT error FROM websocket_connections WHERE id = 'wc_1'"), socket);
  EXPECT_EQ(text("SELECT error FROM websocket_connections WHERE id = 'wc_2'"), "refused; " + socket);
  EXPECT_EQ(text("SELECT error FROM websocket_connections WHERE id = 'wc_3'"), socket);
  EXPECT_EQ(count("FROM grpc_connections WHERE id = 'gc_done' AND error IS NULL"), 1);
  EXPECT_EQ(count("FROM websocket_connections WHERE id = 'wc_done' AND error IS NULL"), 1);
  EXPECT_EQ(count("FROM grpc_connections WHERE updated_at = '2020-01-01 00:00:00'"), 3);
  EXPECT_EQ(count("FROM websocket_connections WHERE updated_at = '2020-01-01 00:00:00'"), 4);
  // Shows two things at once: the old row was trimmed, and closing seven entries added no row of
  // its own.
  EXPECT_EQ(text("SELECT group_concat(model_id) FROM model_changes"), "new");
  EXPECT_TRUE(databases_->change_rx->drain().empty());
  EXPECT_EQ(captured_.str(), "");  // nothing orphaned, nothing logged
}

// What counts as an owner differs between the two stores. In the blobs both a response's id and
// that id with ".request" belong to it, while a file has to be named exactly as the id.
TEST_F(StartupCleanup, OrphanedBodiesAndFilesAreRemovedAndCounted) {
  response("rs_1", HttpResponseState::Closed);
  // Only rs_1 exists as a response, so the last three of these bodies have no owner.
  for (const char* id : {"rs_1", "rs_1.request", "rs_gone.request", "a.b.c", ".request"}) body(id);
  for (const char* name : {"rs_1", "rs_1.body", "stray"}) file(name);
  // A directory is not a body, so it is neither removed nor counted.
  fs::create_directories(responses() / "subdir");

  ASSERT_TRUE(run_startup_cleanup(qm(), blobs(), responses()));
  EXPECT_EQ(bodies("rs_1"), 1);
  EXPECT_EQ(bodies("rs_1.request"), 1);
  EXPECT_EQ(bodies("rs_gone.request"), 0);
  EXPECT_EQ(bodies("a.b.c"), 0);
  EXPECT_EQ(bodies(".request"), 0);
  EXPECT_TRUE(fs::exists(responses() / "rs_1"));
  EXPECT_FALSE(fs::exists(responses() / "rs_1.body"));
  EXPECT_FALSE(fs::exists(responses() / "stray"));
  EXPECT_TRUE(fs::exists(responses() / "subdir"));
  // Three blobs (rs_gone.request, a.b.c and .request) and two files (rs_1.body and stray) make
  // five.
  EXPECT_EQ(captured_.str(), "info quib_lifecycle Deleted 5 orphaned response bodies\n");
}

// A missing directory is no error; it counts as one without files, and the blobs are still
// cleaned.
TEST_F(StartupCleanup, WithoutAResponsesDirectoryOnlyBlobsAreCleaned) {
  fs::remove_all(responses());
  body("rs_gone.request");
  ASSERT_TRUE(run_startup_cleanup(qm(), blobs(), responses()));
  EXPECT_EQ(bodies("rs_gone.request"), 0);
  EXPECT_EQ(captured_.str(), "info quib_lifecycle Deleted 1 orphaned response bodies\n");
}

// A lookup that fails must not be taken for a response that does not exist, or every body would
// look orphaned and be deleted for good.
TEST_F(StartupCleanup, AFailedLookupDeletesNothing) {
  body("rs_gone.request");
  file("stray");
  // Every response lookup now fails.
  exec("ALTER TABLE http_responses RENAME TO http_responses_away");
  // Calls the orphan step directly. Through run_startup_cleanup, closing the responses would fail
  // first on the renamed table and the lookups would not be reached.
  auto cleaned =
      qm().with_tx([&](ClientDb& db) { return cleanup_orphans(db, blobs(), responses()); });
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().kind(), ModelErrorKind::SqlError);
  EXPECT_EQ(bodies("rs_gone.request"), 1);
  EXPECT_TRUE(fs::exists(responses() / "stray"));

  // Blobs gone already: the file scan stops at its failed lookup too.
  exec("ALTER TABLE http_responses_away RENAME TO http_responses");
  // With the table back for a moment, the orphaned blob goes. Left in place, it would make the
  // next call fail at the blobs again, before it came to the files.
  ASSERT_TRUE(qm().with_tx([&](ClientDb& db) { return cleanup_orphan_blobs(db, blobs()); }));
  exec("ALTER TABLE http_responses RENAME TO http_responses_away");
  cleaned = qm().with_tx([&](ClientDb& db) { return cleanup_orphans(db, blobs(), responses()); });
  ASSERT_FALSE(cleaned);
  EXPECT_TRUE(fs::exists(responses() / "stray"));
}

// The states are closed in one transaction, so an error in one of the updates has to undo those
// before it.
TEST_F(StartupCleanup, AFailingStepRollsTheEarlierOnesBack) {
  response("rs_init", HttpResponseState::Initialized);
  websocket("wc_1", WebsocketConnectionState::Connected);
  exec("INSERT INTO model_changes (model, model_id, change, update_source, payload, clock_ms) "
       "VALUES ('x', 'old', '{}', '{}', '{}', " + test_sql::journal_clock_ago(std::chrono::hours(2)) + ")");
  // Closing the websocket connections is the last of the three updates, so the responses are
  // already closed in the transaction when this trigger aborts it.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON websocket_connections BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  auto done = run_startup_cleanup(qm(), blobs(), responses());
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("refused"), std::string::npos);
  // The journal trim went before, in batches of its own, as the running prune's do.
  EXPECT_EQ(count("FROM model_changes"), 0);
  // The response's update had succeeded, and the rollback took it back.
  EXPECT_EQ(text("SELECT state FROM http_responses"), "initialized");
}

// Follows a real start in its two halves: the states are closed first with bodies and journal left
// alone, then the sweep removes the orphans.
TEST_F(StartupCleanup, TheMaintenanceBeforeCommandsLeavesTheBodiesToTheSweep) {
  response("rs_init", HttpResponseState::Initialized);
  grpc("gc_1", GrpcConnectionState::Connected);
  websocket("wc_1", WebsocketConnectionState::Closing);
  exec("INSERT INTO model_changes (model, model_id, change, update_source, payload, clock_ms) "
       "VALUES ('x', 'old', '{}', '{}', '{}', " + test_sql::journal_clock_ago(std::chrono::hours(2)) + ")");
  // This file has a response, so the sweep must keep it although it is older than the cut.
  file("rs_init");
  body("rs_gone.request");
  file("stray");

  ASSERT_TRUE(run_startup_maintenance(qm()));
  EXPECT_EQ(count("FROM http_responses WHERE state <> 'closed'"), 0);
  EXPECT_EQ(count("FROM grpc_connections WHERE state <> 'closed'"), 0);
  EXPECT_EQ(count("FROM websocket_connections WHERE state <> 'closed'"), 0);
  EXPECT_EQ(count("FROM model_changes"), 1);  // the trim comes after, on the prune's thread
  EXPECT_EQ(bodies("rs_gone.request"), 1);
  EXPECT_TRUE(fs::exists(responses() / "stray"));

  // The program starts "later" than these files were written, so all of them are old.
  {
    // Five seconds ahead less the one second of clock lag puts the cut about four seconds after
    // now, past the stamps of the files just written.
    OrphanSweep dropped(qm(), blobs(), responses(), std::chrono::system_clock::now() + 5s);
  }  // dropped at once: asked to stop, joined
  // How far the dropped sweep got depends on timing, so a full one follows and takes whatever is
  // left.
  OrphanSweep sweep(qm(), blobs(), responses(), std::chrono::system_clock::now() + 5s);
  sweep.wait();
  EXPECT_EQ(bodies("rs_gone.request"), 0);
  EXPECT_FALSE(fs::exists(responses() / "stray"));
  EXPECT_TRUE(fs::exists(responses() / "rs_init"));
  // The two sweeps may have shared the bodies between them, so the number in the line is not fixed
  // and only its start is checked.
  EXPECT_NE(captured_.str().find("info quib_lifecycle Deleted"), std::string::npos);
}

// Sends run while the sweep does: each stores its response before its bodies, as the send
// pipeline does, and an unsaved send writes a body file that no response owns. None of their
// bodies may go, however the two interleave; the bodies left by an earlier run all go.
TEST_F(StartupCleanup, TheSweepNeverTakesABodyOfThisRun) {
  // Older than the cut but owned: the sweep has to keep these for their response, not for their
  // age.
  response("rs_kept", HttpResponseState::Closed);
  file("rs_kept");
  body("rs_kept.request");
  // Enough files to keep the sweep busy while the loop below sends.
  constexpr int kLeftOver = 3000;
  for (int n = 0; n < kLeftOver; ++n) file("rs_old" + std::to_string(n));
  body("rs_old0.request");
  // Read after the left-over files are written and before the first send, so it divides the two.
  const auto started = std::chrono::system_clock::now();
  // Past the lag of the file clock behind the system clock.
  std::this_thread::sleep_for(50ms);

  std::atomic<bool> done = false;
  std::expected<std::uint64_t, ModelError> removed;
  std::jthread sweeper([&] {
    // Called directly to get the count, and with the start itself as the cut. OrphanSweep would
    // move the cut a second back, and the left-over files, written only moments ago, could then be
    // kept.
    removed = sweep_orphan_bodies(qm(), blobs(), responses(), started);
    done = true;
  });
  int sends = 0;
  // Runs at least once, so there is a send to check even if the sweep ends first.
  do {
    const std::string id = "rs_live" + std::to_string(++sends);
    HttpResponse live;
    live.id = id;
    live.workspace_id = "wk_1";
    live.request_id = "rq_1";
    store(live);
    body(id + ".request");
    file(id);
    // No response is ever stored for this file, so only its age can save it.
    file("rs_unsaved" + std::to_string(sends));
  } while (!done);
  // The result is written on the other thread, so it is read only after the join.
  sweeper.join();

  ASSERT_TRUE(removed) << removed.error().message();
  // The 3,000 left-over files and the one blob rs_old0.request. A body of this run taken by
  // mistake would raise the count.
  EXPECT_EQ(*removed, static_cast<std::uint64_t>(kLeftOver + 1));
  for (int n = 1; n <= sends; ++n) {
    // Adds the number of the send to a failure message from this loop.
    SCOPED_TRACE(n);
    const std::string id = "rs_live" + std::to_string(n);
    EXPECT_TRUE(fs::exists(responses() / id));
    EXPECT_TRUE(fs::exists(responses() / ("rs_unsaved" + std::to_string(n))));
    EXPECT_EQ(bodies(id + ".request"), 1);
  }
  EXPECT_TRUE(fs::exists(responses() / "rs_kept"));
  EXPECT_EQ(bodies("rs_kept.request"), 1);
  // One left-over file stands for the others here; the exact count above covers the rest.
  EXPECT_FALSE(fs::exists(responses() / "rs_old0"));
  EXPECT_EQ(bodies("rs_old0.request"), 0);
}

}  // namespace
}  // namespace quib::lifecycle
