// The statements of a send, of a workspace listing, of the journal's poller and prune and of the
// start-up's closing updates find their rows through an index: none reads a whole table or
// sorts in a temporary tree, so their cost follows the rows they return and not the size of the
// history. The statements are the ones the store really runs, collected from its connections,
// each planned by SQLite.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/maintenance.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/queries/send_history.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;

class QueryPlans : public test_support::StoreTest {
 protected:
  void TearDown() override {
    if (auto write = query_manager().write_pool().get()) write->get().observe_statements(nullptr);
    StoreTest::TearDown();
  }

  void observe(database::Connection& connection) {
    connection.observe_statements([this](std::string_view sql) { seen_.emplace(sql); });
  }
  void observe_writes() {
    auto write = query_manager().write_pool().get();
    ASSERT_TRUE(write);
    observe(write->get());
  }

  // The plan's lines that read a whole table or sort one. Scanning a partial index of the
  // unfinished entries is what it is for.
  std::vector<std::string> faults(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : rows("EXPLAIN QUERY PLAN " + sql)) {
      const std::string detail = std::get<std::string>(row.at(3));
      const bool scan = detail.starts_with("SCAN ") && detail != "SCAN CONSTANT ROW" &&
                        !detail.ends_with("_unfinished");
      if (scan || detail.find("TEMP B-TREE") != std::string::npos) out.push_back(detail);
    }
    return out;
  }

  std::set<std::string> seen_;
};

TEST_F(QueryPlans, SendListingAndStartUpStatementsSearchAnIndex) {
  const Workspace ws = workspace();
  const Folder parent = seed(test_support::folder(ws.id, "Parent"));
  Folder child = test_support::folder(ws.id, "Child");
  child.folder_id = parent.id;
  child = seed(child);
  const Environment folder_env = seed(make<Environment>([&](Environment& r) {
    r.workspace_id = ws.id;
    r.name = "Child Environment";
    r.parent_model = "folder";
    r.parent_id = child.id;
  }));
  const HttpRequest request = http_request(ws.id, "Req", child.id);
  for (int n = 1; n <= 20; ++n) response(request, n);
  const auto grpc = seed(make<GrpcRequest>([&](GrpcRequest& r) { r.workspace_id = ws.id; }));
  const auto socket =
      seed(make<WebsocketRequest>([&](WebsocketRequest& r) { r.workspace_id = ws.id; }));

  observe_writes();
  auto written = tx([&](ClientDb& db) -> std::expected<int, ModelError> {
    // The listing's set-up, then a send of each kind with its timeline.
    if (auto base = ensure_base_environment(db, ws.id); !base) return std::unexpected(base.error());
    if (auto jars = list_cookie_jars_or_create(db, ws.id); !jars) {
      return std::unexpected(jars.error());
    }
    if (auto meta = get_or_create_workspace_meta(db, ws.id); !meta) {
      return std::unexpected(meta.error());
    }
    auto sent = upsert_http_response_pruned(
        db, make<HttpResponse>([&](HttpResponse& r) {
          r.workspace_id = ws.id;
          r.request_id = request.id;
        }),
        kMain, blobs(), responses());
    if (!sent) return std::unexpected(sent.error());
    if (auto event = upsert_http_response_event(db, make<HttpResponseEvent>([&](auto& r) {
          r.workspace_id = ws.id;
          r.response_id = sent->id;
        }), kMain); !event) {
      return std::unexpected(event.error());
    }
    auto call = upsert_grpc_connection_pruned(db, make<GrpcConnection>([&](GrpcConnection& r) {
      r.workspace_id = ws.id;
      r.request_id = grpc.id;
    }), kMain);
    if (!call) return std::unexpected(call.error());
    auto connection = upsert_websocket_connection_pruned(
        db, make<WebsocketConnection>([&](WebsocketConnection& r) {
          r.workspace_id = ws.id;
          r.request_id = socket.id;
        }),
        kMain);
    if (!connection) return std::unexpected(connection.error());
    for (auto cancel : {&cancel_pending_http_responses, &cancel_pending_grpc_connections,
                        &cancel_pending_websocket_connections}) {
      if (auto done = cancel(db); !done) return std::unexpected(done.error());
    }
    if (auto pruned = prune_model_changes_before(db, std::chrono::milliseconds(0), 10); !pruned) {
      return std::unexpected(pruned.error());
    }
    return 0;
  });
  ASSERT_TRUE(written) << written.error().message();

  auto reader = query_manager().connect();
  ASSERT_TRUE(reader);
  observe(reader->connection());
  ClientDbReader& db = *reader;
  // What a send reads, then what a workspace listing reads.
  EXPECT_TRUE(get_http_request(db, request.id));
  EXPECT_TRUE(get_workspace(db, ws.id));
  EXPECT_TRUE(resolve_settings_for_http_request(db, request));
  EXPECT_TRUE(resolve_headers_for_http_request(db, request));
  EXPECT_TRUE(resolve_auth_for_http_request(db, request));
  auto environments = resolve_environments(db, ws.id, child.id, folder_env.id);
  ASSERT_TRUE(environments) << environments.error().message();
  EXPECT_EQ(environments->front().id, folder_env.id);
  EXPECT_TRUE(get_settings(db));
  EXPECT_TRUE(get_graphql_introspection(db, request.id));
  auto history = list_http_responses_of_request(db, request.id);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 20u);
  EXPECT_TRUE(list_http_response_events(db, history->front().id));
  EXPECT_TRUE(list_grpc_events(db, "gc_none"));
  EXPECT_TRUE(list_websocket_events(db, "wc_none"));
  EXPECT_TRUE(get_workspace_meta(db, ws.id));
  EXPECT_TRUE(list_cookie_jars(db, ws.id));
  EXPECT_TRUE(list_environments(db, ws.id));
  EXPECT_TRUE(list_folders(db, ws.id));
  EXPECT_TRUE(list_grpc_connections(db, ws.id));
  EXPECT_TRUE(list_grpc_requests(db, ws.id));
  EXPECT_TRUE(list_http_requests(db, ws.id));
  EXPECT_TRUE(list_http_responses(db, ws.id, 10));
  EXPECT_TRUE(list_websocket_connections(db, ws.id));
  EXPECT_TRUE(list_websocket_requests(db, ws.id));
  EXPECT_TRUE(list_workspace_metas(db, ws.id));
  // The journal poller's: its start and a pass.
  EXPECT_TRUE(last_model_change_id(db));
  EXPECT_TRUE(list_model_change_texts_since(db, 1, 200, 4u << 20, false));
  reader->connection().observe_statements(nullptr);

  // The observation did see the store's own statements, the prune's delete among them.
  EXPECT_GT(seen_.size(), 25u);
  EXPECT_TRUE(std::ranges::any_of(seen_, [](const std::string& sql) {
    return sql.starts_with("DELETE FROM \"http_responses\"");
  }));
  for (const std::string& sql : seen_) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(faults(sql), std::vector<std::string>{});
  }
}

// A connection's closing write prunes its request's ended connections past the cap: the prune
// reads them through the index of ended connections, so the request's open ones (thousands, at
// times) are never read back. Reading every one past the cap made each close cost them all.
TEST_F(QueryPlans, AWebsocketPruneReadsNoConnectionStillOpen) {
  const Workspace ws = workspace();
  const auto socket = seed(make<WebsocketRequest>([&](WebsocketRequest& r) { r.workspace_id = ws.id; }));
  std::vector<WebsocketConnection> open;
  for (int n = 0; n < 30; ++n) {
    open.push_back(seed(make<WebsocketConnection>([&](WebsocketConnection& r) {
      r.workspace_id = ws.id;
      r.request_id = socket.id;
      r.state = WebsocketConnectionState::Connected;
    })));
  }
  observe_writes();
  WebsocketConnection ended = open.front();
  ended.state = WebsocketConnectionState::Closed;
  auto stored = tx([&](ClientDb& db) { return store_ended_websocket_connection(db, ended, kMain); });
  ASSERT_TRUE(stored) << stored.error().message();
  const auto prune = std::ranges::find_if(seen_, [](const std::string& sql) {
    return sql.starts_with("SELECT * FROM \"websocket_connections\"") && sql.find("'closed'") != std::string::npos;
  });
  ASSERT_NE(prune, seen_.end());
  const auto plan = rows("EXPLAIN QUERY PLAN " + *prune);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(std::get<std::string>(plan[0].at(3)).find("USING INDEX idx_websocket_connections_ended"), std::string::npos)
      << std::get<std::string>(plan[0].at(3));
  // The oldest, closed past the cap, went; the open ones stay.
  EXPECT_EQ(std::get<std::int64_t>(rows("SELECT COUNT(*) FROM websocket_connections").at(0).at(0)), 29);
}

// Pruning a response deletes its events through the schema's cascade, which SQLite runs as a
// lookup of the child key: without an index led by that key it reads the whole events table.
TEST_F(QueryPlans, TheHistoryCascadesHaveAnIndexOnEachChildKey) {
  const auto keys = rows(
      "SELECT m.name, f.\"from\" FROM sqlite_schema AS m, pragma_foreign_key_list(m.name) AS f "
      "WHERE m.type = 'table' AND f.\"table\" IN "
      "('http_requests', 'http_responses', 'grpc_connections', 'websocket_connections')");
  EXPECT_GE(keys.size(), 4u);
  for (const auto& key : keys) {
    const std::string table = std::get<std::string>(key.at(0));
    const std::string column = std::get<std::string>(key.at(1));
    SCOPED_TRACE(table + "." + column);
    EXPECT_EQ(std::get<std::int64_t>(
                  rows("SELECT COUNT(*) FROM pragma_index_list('" + table + "') AS l, "
                       "pragma_index_info(l.name) AS i WHERE l.partial = 0 AND i.seqno = 0 "
                       "AND i.name = '" + column + "'")
                      .at(0)
                      .at(0)),
              1);
  }
}

}  // namespace
}  // namespace quib::models
