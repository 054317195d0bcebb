// Send history: the pruned stores keep 20 entries per request, the response delete takes its
// bodies after the commit, and only files inside `responses` are ever removed.
#include <gtest/gtest.h>

#include <fstream>

#include "quib/models/queries/send_history.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;
// Checks that storing and deleting send history keeps database rows, change journal, body files
// and request body chunks in step. The tests seed records through the inherited helpers, run the
// query under test inside `tx`, then look at each of those places, since one response is spread
// over them. Seeding does not prune, so a test can start at or above the cap of 20.
class SendHistory : public test_support::StoreTest {
 protected:
  // A new response of the request, stored the way a send stores its first write.
  std::expected<HttpResponse, ModelError> store_new(const HttpRequest& request) {
    // No id is set, so this is stored as a new record; callers read its id from the returned
    // response.
    HttpResponse fresh;
    fresh.workspace_id = request.workspace_id;
    fresh.request_id = request.id;
    return tx([&](ClientDb& db) {
      return upsert_http_response_pruned(db, fresh, kMain, blobs(), responses());
    });
  }
};

// Must match the ids that the inherited `response(request, n)` gives its records, as journal
// entries, body files and chunks are looked up by them.
std::string response_id(int n) { return "rs_" + std::to_string(n); }

TEST_F(SendHistory, StoringAResponseKeepsTwentyAndTakesThePrunedBodies) {
  struct Case {
    int held;
    int pruned;  // the oldest ones, rs_1 upwards
  };
  // The stored response counts towards the 20, so pruned is held + 1 - 20, and never below 0: 19
  // held prunes none, 20 prunes one, 25 makes 26 and prunes six.
  for (const Case c : {Case{19, 0}, Case{20, 1}, Case{25, 6}}) {
    SCOPED_TRACE(c.held);
    const Workspace ws = workspace();
    const HttpRequest request = http_request(ws.id);
    for (int n = 1; n <= c.held; ++n) response(request, n);

    auto stored = store_new(request);
    // ASSERT rather than EXPECT, because `stored->id` below is undefined behaviour on an error.
    ASSERT_TRUE(stored) << stored.error().message();

    EXPECT_EQ(count("http_responses WHERE request_id = '" + request.id + "'"),
              std::min(c.held + 1, 20));
    // The pruned ones newest first, then the stored one.
    std::vector<std::string> expected;
    // With 25 held this gives rs_6 down to rs_1. The whole journal is compared, so an extra entry
    // or an upsert written before the deletes fails too.
    for (int n = c.pruned; n >= 1; --n) expected.push_back(response_id(n) + " delete");
    expected.push_back(stored->id + " upsert");
    EXPECT_EQ(journal(), expected);
    // The survivors are checked along with the pruned ones, so taking too many bodies fails as
    // well as taking too few.
    for (int n = 1; n <= c.held; ++n) {
      const bool gone = n <= c.pruned;
      SCOPED_TRACE(n);
      EXPECT_EQ(std::filesystem::exists(body_file(response_id(n))), !gone);
      EXPECT_EQ(chunks(response_id(n) + ".request"), gone ? 0u : 1u);
    }
    // The next round uses the same rs_ ids again, so rows, journal entries, pending changes,
    // chunks and files of this round must all go, or they would be counted there.
    exec("DELETE FROM model_changes");
    exec("DELETE FROM http_responses");
    changes().drain();
    auto cleared = blobs().with_tx([&](BlobWriteContext& blob) -> std::expected<void, ModelError> {
      for (int n = 1; n <= c.held; ++n) {
        if (auto d = blob.delete_response_chunks(response_id(n)); !d) return d;
      }
      return {};
    });
    ASSERT_TRUE(cleared);
    // The directory itself is put back because the next round writes its body files into it.
    std::filesystem::remove_all(responses());
    std::filesystem::create_directories(responses());
  }
}

// A GET stores no request body: pruning its response must not wait for the blobs write lock
// (another writer holds it here), and its body file still goes.
TEST_F(SendHistory, APrunedResponseWithoutRequestBodyLeavesTheBlobsWriteLockAlone) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  for (int n = 1; n <= 20; ++n) response(request, n);
  // Seeded responses carry one request body chunk. Removing that of rs_1 makes it look like the
  // response of a GET, and this has to happen before the lock below is taken, as it writes to the
  // blobs itself.
  auto cleared = blobs().with_tx(
      [](BlobWriteContext& blob) { return blob.delete_chunks(request_body_id("rs_1")); });
  ASSERT_TRUE(cleared) << cleared.error().message();
  auto writer = database::Connection::open((dir_ / "blobs.sqlite").string());
  ASSERT_TRUE(writer);
  // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would wait for the first write and
  // hold nothing here.
  ASSERT_TRUE(writer->execute("BEGIN IMMEDIATE"));

  auto stored = store_new(request);
  ASSERT_TRUE(stored) << stored.error().message();
  // Released only after the store has returned, so the whole prune ran while the other writer held
  // the lock.
  ASSERT_TRUE(writer->execute("ROLLBACK"));
  EXPECT_EQ(journal(), (std::vector<std::string>{"rs_1 delete", stored->id + " upsert"}));
  EXPECT_FALSE(std::filesystem::exists(body_file("rs_1")));
  EXPECT_TRUE(std::filesystem::exists(body_file("rs_2")));
  EXPECT_EQ(chunks("rs_2.request"), 1u);
  // The store's result alone is not enough: a blob delete that failed and was merely logged would
  // show only here.
  EXPECT_EQ(log().find("Failed to delete request body blobs"), std::string::npos) << log();
}

TEST_F(SendHistory, AnUpdateNeverPrunesTheRecordItWrites) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  std::vector<HttpResponse> held;
  // One more than the cap, so even an update, which adds no row, has something to prune.
  for (int n = 1; n <= 21; ++n) held.push_back(response(request, n));
  HttpResponse oldest = held.front();
  oldest.status = 204;

  // rs_1 stands at position 21, past the cap: rs_2 goes, rs_1 is stored again.
  auto stored = tx([&](ClientDb& db) {
    return upsert_http_response_pruned(db, oldest, kMain, blobs(), responses());
  });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->status, 204);
  EXPECT_EQ(journal(), (std::vector<std::string>{"rs_2 delete", "rs_1 upsert"}));
  EXPECT_TRUE(std::filesystem::exists(body_file("rs_1")));
  EXPECT_EQ(chunks("rs_1.request"), 1u);
  // 21 rows less rs_2, with rs_1 updated in place, leaves 20.
  EXPECT_EQ(count("http_responses"), 20);

  // An update of a record among the twenty deletes nothing.
  HttpResponse newest = held.back();
  newest.status = 204;
  stored = tx([&](ClientDb& db) {
    return upsert_http_response_pruned(db, newest, kMain, blobs(), responses());
  });
  ASSERT_TRUE(stored) << stored.error().message();
  // The journal was not cleared in between, so the first two entries are those of the earlier
  // update and only "rs_21 upsert" is new.
  EXPECT_EQ(journal(), (std::vector<std::string>{"rs_2 delete", "rs_1 upsert", "rs_21 upsert"}));
  EXPECT_EQ(count("http_responses"), 20);
}

// Both kinds start with 20 closed connections and store one more, so each table must drop exactly
// its oldest.
TEST_F(SendHistory, ConnectionsArePrunedTheSameWay) {
  const Workspace ws = workspace();
  const auto grpc_owner = seed(make<GrpcRequest>([&](GrpcRequest& r) { r.workspace_id = ws.id; }));
  const auto ws_owner =
      seed(make<WebsocketRequest>([&](WebsocketRequest& r) { r.workspace_id = ws.id; }));
  for (int n = 1; n <= 20; ++n) {
    seed(make<GrpcConnection>([&](GrpcConnection& r) {
      r.id = "gc_" + std::to_string(n);
      r.state = GrpcConnectionState::Closed;
      // Rising times make gc_1, and wc_1 below, the oldest of their request.
      r.created_at = at(n);
      r.workspace_id = ws.id;
      r.request_id = grpc_owner.id;
    }));
    seed(make<WebsocketConnection>([&](WebsocketConnection& r) {
      r.id = "wc_" + std::to_string(n);
      r.state = WebsocketConnectionState::Closed;
      r.created_at = at(n);
      r.workspace_id = ws.id;
      r.request_id = ws_owner.id;
    }));
  }
  // Both stores share one transaction, and an error in the first returns before the second runs.
  // The int carries no meaning; it only gives the lambda a success value.
  auto stored = tx([&](ClientDb& db) -> std::expected<int, ModelError> {
    auto grpc = upsert_grpc_connection_pruned(db, make<GrpcConnection>([&](GrpcConnection& r) {
                                                r.workspace_id = ws.id;
                                                r.request_id = grpc_owner.id;
                                              }),
                                              kMain);
    if (!grpc) return std::unexpected(grpc.error());
    auto websocket = upsert_websocket_connection_pruned(
        db, make<WebsocketConnection>([&](WebsocketConnection& r) {
          r.workspace_id = ws.id;
          r.request_id = ws_owner.id;
        }),
        kMain);
    if (!websocket) return std::unexpected(websocket.error());
    return 0;
  });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(count("grpc_connections"), 20);
  EXPECT_EQ(count("websocket_connections"), 20);
  // The counts show that one row went, these two checks that it was the oldest.
  EXPECT_EQ(count("grpc_connections WHERE id = 'gc_1'"), 0);
  EXPECT_EQ(count("websocket_connections WHERE id = 'wc_1'"), 0);
}

// A path that does not qualify must not fail the delete: the row's transaction succeeds and the
// chunks go, while the file stays.
TEST_F(SendHistory, OnlyBodyFilesInsideResponsesAreRemoved) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  const std::filesystem::path outside = dir_ / "precious.txt";
  std::filesystem::create_directories(dir_ / "elsewhere");
  // The target does not exist yet, which a symlink allows; the loop writes it before each delete.
  std::filesystem::create_symlink(outside, responses() / "link");
  struct Case {
    std::string body_path;
  };
  const Case cases[] = {
      {outside.string()},
      {(responses() / ".." / "precious.txt").string()},
      {(responses() / "link").string()},  // a link inside that leads outside
      {"precious.txt"},                   // relative: not resolved against `responses`
      {responses().string()},             // the directory itself
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_path);
    // Written anew each round, so a case that wrongly removes the file doesn't make the later ones
    // fail too.
    std::ofstream(outside) << "keep me";
    HttpResponse record = response(request, ++n);
    // Only the record in memory changes, not the stored row: the delete goes by the path in the
    // record it is given.
    record.body_path = c.body_path;
    auto deleted = tx([&](ClientDb& db) {
      return delete_http_response_with_body(db, record, kMain, blobs(), responses());
    });
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(responses()));
    EXPECT_EQ(chunks(record.id + ".request"), 0u);
  }
  EXPECT_NE(log().find("warning quib_models::queries::http_responses Leaving body file"),
            std::string::npos);
  // An empty body path and an empty directory both yield no file, rather than being resolved
  // against the working directory.
  EXPECT_FALSE(response_body_file(responses(), "").has_value());
  EXPECT_FALSE(response_body_file("", outside.string()).has_value());
  // The trailing separator on the directory must not matter, and "a/../b" comes back resolved as
  // "b". Neither name has to exist, which is why weakly_canonical is used.
  EXPECT_EQ(response_body_file(responses() / "", (responses() / "a" / ".." / "b").string()),
            std::filesystem::weakly_canonical(responses() / "b"));
}

// The directory's resolution is kept between calls: it must stay the one of the directory
// passed, including one reached through a link, in turns.
TEST_F(SendHistory, BodyFilesAreJudgedByTheDirectoryPassedEachTime) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  const std::filesystem::path real = dir_ / "real";
  const std::filesystem::path linked = dir_ / "linked";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, linked);
  struct Case {
    std::filesystem::path dir;
    std::filesystem::path body;
    bool removed;
  };
  // The directory changes from case to case, so a resolution left over from the previous call
  // would give a wrong verdict: the third case passes `responses` right after `linked` and must
  // keep the file in `linked`. `real` and `linked` are one directory, so a body reached through
  // either name lies inside the other.
  const Case cases[] = {
      {responses(), responses() / "a", true},
      {linked, linked / "b", true},
      {responses(), linked / "c", false},
      {linked / "", real / "d", true},
      {real, linked / "e", true},
      {linked, responses() / "f", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.string());
    std::ofstream(c.body) << "body";
    HttpResponse record = response(request, ++n);
    record.body_path = c.body.string();
    auto deleted = tx([&](ClientDb& db) {
      return delete_http_response_with_body(db, record, kMain, blobs(), c.dir);
    });
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(std::filesystem::exists(c.body), !c.removed);
    // The chunks go in each case, whether or not the body file was removed.
    EXPECT_EQ(chunks(record.id + ".request"), 0u);
  }
}

// Covers two ways of having no file to delete: a path whose file has vanished, which is logged as
// an error, and a record without a path. Neither may undo the delete of the row.
TEST_F(SendHistory, AMissingBodyFileIsLoggedAndTheRowAndChunksStillGo) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  const HttpResponse gone = response(request, 1);
  std::filesystem::remove(body_file(gone.id));
  HttpResponse bodiless = response(request, 2);
  // The seeded file of rs_2 stays on disk, so the last check can tell whether the delete derived a
  // path from the id.
  bodiless.body_path.reset();

  auto deleted = tx([&](ClientDb& db) -> std::expected<int, ModelError> {
    for (const HttpResponse& r : {gone, bodiless}) {
      if (auto d = delete_http_response_with_body(db, r, kMain, blobs(), responses()); !d) {
        return std::unexpected(d.error());
      }
    }
    return 0;
  });
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(count("http_responses"), 0);
  // The counts are unsigned, so the sum is 0 only if both are.
  EXPECT_EQ(chunks("rs_1.request") + chunks("rs_2.request"), 0u);
  EXPECT_NE(log().find("error quib_models::queries::http_responses Failed to delete body file: "
                       "No such file or directory"),
            std::string::npos)
      << log();
  // No body path: the file of that id is not touched.
  EXPECT_TRUE(std::filesystem::exists(body_file("rs_2")));
}

TEST_F(SendHistory, NothingToDeleteOrNoIdWritesNothing) {
  const Workspace ws = workspace();
  // The id is left unset: the update must hand the record back unchanged instead of inserting it.
  HttpResponse unsaved;
  unsaved.workspace_id = ws.id;
  auto result = tx([&](ClientDb& db) -> std::expected<std::uint64_t, ModelError> {
    auto same = update_http_response_if_id(db, unsaved, kMain);
    if (!same) return std::unexpected(same.error());
    // EXPECT is needed here, as gtest's ASSERT macros return void and don't compile in a lambda
    // that returns a value.
    EXPECT_EQ(*same, unsaved);
    return delete_http_responses_of_request(db, "rq_none", kMain);
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0u);
  // Neither call may leave a journal entry, as nothing changed.
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_EQ(count("http_responses"), 0);
}

}  // namespace
}  // namespace quib::models
