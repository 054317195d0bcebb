// The fixed transactions of commands and tasks: the launch record, the workspace defaults and a
// request-body chunk.
#include <gtest/gtest.h>

#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/transactions.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;
using Transactions = test_support::StoreTest;

// The namespace under which the launch values are stored. Reads and checks must use the same one,
// or they would see only the fallbacks.
constexpr std::string_view kAnalytics = "analytics";

// What the start prepares before the transaction: the stored since and the count plus one.
LaunchRecord prepare(QueryManager& query_manager, std::string version, const DateTime& now) {
  auto reader = query_manager.connect().value();
  LaunchRecord launch;
  launch.version = std::move(version);
  launch.now = now;
  // With nothing stored yet, the fallback makes the first launch its own starting date. Later
  // calls get the stored date, whatever `now` is.
  launch.since = get_key_value_date(reader, kAnalytics, "last_tracked_version_since", now).value();
  // The fallback of 0 makes the first launch number 1.
  launch.num_launches = get_key_value_int(reader, kAnalytics, "num_launches", 0).value() + 1;
  return launch;
}

// The cases share one database and must run in this order, since each starts from the rows the
// previous one stored. record_launch also updates the record passed to it: for the upgrade,
// prepare supplies t1 as since, and the call replaces it with t3 and fills in "1.0.0" as the
// previous version.
TEST_F(Transactions, TheLaunchRecordFirstSameVersionAndUpgrade) {
  struct Case {
    std::string name;
    std::string version;
    DateTime now;
    bool changed;
    std::string previous;
    DateTime since;
    std::int32_t launches;
  };
  const DateTime t1{2026, 1, 1}, t2{2026, 2, 1}, t3{2026, 3, 1};
  const Case cases[] = {
      {"first launch", "1.0.0", t1, false, "", t1, 1},
      {"same version", "1.0.0", t2, false, "", t1, 2},
      {"upgrade", "1.1.0", t3, true, "1.0.0", t3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRecord launch = prepare(query_manager(), c.version, c.now);
    ASSERT_TRUE(record_launch(query_manager(), launch));
    EXPECT_EQ(launch.changed, c.changed);
    EXPECT_EQ(launch.previous_version, c.previous);
    EXPECT_EQ(launch.since, c.since);
    auto reader = query_manager().connect().value();
    EXPECT_EQ(get_key_value_string(reader, kAnalytics, "last_tracked_version", "").value(),
              c.version);
    // The fallback "?" differs from the expected empty text, so this also proves that a first
    // launch stores an empty previous version and does not leave the row out.
    EXPECT_EQ(get_key_value_string(reader, kAnalytics, "last_tracked_version_prev", "?").value(),
              c.previous);
    EXPECT_EQ(get_key_value_date(reader, kAnalytics, "last_tracked_version_since", {}).value(),
              c.since);
    EXPECT_EQ(get_key_value_int(reader, kAnalytics, "num_launches", 0).value(), c.launches);
  }
}

TEST_F(Transactions, WorkspaceDefaultsAreCreatedOnceAndSendHistoryGoesWhole) {
  const Workspace ws = workspace();
  ASSERT_TRUE(ensure_workspace_defaults(query_manager(), ws.id));
  EXPECT_EQ(count("environments"), 1);
  EXPECT_EQ(count("cookie_jars"), 1);
  EXPECT_EQ(count("workspace_metas"), 1);
  // Discards the changes from creating the defaults, so that the check after the second call sees
  // only what that call caused.
  changes().drain();
  ASSERT_TRUE(ensure_workspace_defaults(query_manager(), ws.id));
  EXPECT_TRUE(changes().drain().empty());

  const HttpRequest request = http_request(ws.id);
  response(request, 1);
  // The gRPC step fails: the HTTP deletes before it roll back too.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON grpc_connections BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  // The trigger fires per deleted row, so it needs an existing connection to refuse. Without this
  // one the delete would touch no rows and the transaction would succeed.
  const auto grpc_owner = seed(make<GrpcRequest>([&](GrpcRequest& r) { r.workspace_id = ws.id; }));
  seed(make<GrpcConnection>([&](GrpcConnection& r) {
    r.workspace_id = ws.id;
    r.request_id = grpc_owner.id;
  }));
  EXPECT_FALSE(delete_send_history(query_manager(), ws.id, kMain));
  EXPECT_EQ(count("http_responses"), 1);
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(delete_send_history(query_manager(), ws.id, kMain));
  EXPECT_EQ(count("http_responses"), 0);
  EXPECT_EQ(count("grpc_connections"), 0);
  // Rows only: the body stays for the start-up clean-up.
  EXPECT_TRUE(std::filesystem::exists(body_file("rs_1")));
}

TEST_F(Transactions, DeletingARequestsResponsesLeavesTheirBodiesForTheNextStart) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  response(request, 1);
  response(request, 2);
  auto deleted = delete_request_responses(query_manager(), request.id, kMain);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(count("http_responses"), 0);
  EXPECT_TRUE(std::filesystem::exists(body_file("rs_1")));
  EXPECT_EQ(chunks("rs_2.request"), 1u);
  // Seeding clears the journal, so only the deletes are listed. The newest response goes first:
  // rs_2 was created one second after rs_1.
  EXPECT_EQ(journal(), (std::vector<std::string>{"rs_2 delete", "rs_1 delete"}));
}

TEST_F(Transactions, AChunkStoredTwiceFailsAndLeavesTheTableAsItWas) {
  const BodyChunk chunk{"bc_1", "rs_1.request", 0, {1, 2}};
  ASSERT_TRUE(store_body_chunk(blobs(), chunk));
  BodyChunk again = chunk;
  // A fresh id rules out a clash of row ids, so the refusal must come from the repeated body id
  // and chunk number. The count of 1 afterwards shows that nothing was added.
  again.id = "bc_2";
  EXPECT_FALSE(store_body_chunk(blobs(), again));
  EXPECT_EQ(chunks("rs_1.request"), 1u);
}

}  // namespace
}  // namespace quib::models
