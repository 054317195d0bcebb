/*
 * Exercises the read queries against a real store: records are written first, through the fixture
 * or in a transaction, then looked up through a reader or the same transaction. The tests pin down
 * what a missing or unreadable row means for each kind of lookup, which is an error, an empty
 * optional, an empty list or a default. They also fix the order and limits of lists, and check
 * that the get-or-create queries write on their first call only.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <sstream>

#include "quib/models/log.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/lookups.hpp"
#include "query_fixture.hpp"

namespace quib::models {
namespace {

using test_support::at;
using test_support::kImport;
using test_support::kWindow;

class LookupsTest : public test_support::QueryTest {};

// The id x"1 contains a quote on purpose: the message has to show it escaped, as "x\"1".
TEST_F(LookupsTest, AMissingRecordNamesTheTableTheColumnAndTheValue) {
  auto db = reader();
  using Lookup = std::function<std::expected<void, ModelError>(ClientDbReader&)>;
  // The lookups return different record types. Dropping the value and keeping the error gives them
  // one signature, so they fit in one table.
  auto drop = [](auto found) -> std::expected<void, ModelError> {
    if (!found) return std::unexpected(found.error());
    return {};
  };
  const std::pair<const char*, Lookup> cases[] = {
      {"workspaces", [&](ClientDbReader& r) { return drop(get_workspace(r, "x\"1")); }},
      {"folders", [&](ClientDbReader& r) { return drop(get_folder(r, "x\"1")); }},
      {"grpc_requests", [&](ClientDbReader& r) { return drop(get_grpc_request(r, "x\"1")); }},
      {"http_responses", [&](ClientDbReader& r) { return drop(get_http_response(r, "x\"1")); }},
      {"websocket_connections",
       [&](ClientDbReader& r) { return drop(get_websocket_connection(r, "x\"1")); }},
      {"cookie_jars", [&](ClientDbReader& r) { return drop(get_cookie_jar(r, "x\"1")); }},
      {"plugins", [&](ClientDbReader& r) { return drop(get_plugin(r, "x\"1")); }},
      {"environments", [&](ClientDbReader& r) { return drop(get_environment(r, "x\"1")); }},
      // Tried in three tables; the last one's error is the answer.
      {"websocket_requests", [&](ClientDbReader& r) { return drop(get_any_request(r, "x\"1")); }},
  };
  for (const auto& [table, lookup] : cases) {
    SCOPED_TRACE(table);
    auto result = lookup(db);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Model not found: table \"" + std::string(table) + "\" id == \"x\\\"1\"");
  }
}

// The kinds are stored in the order in which get_any_request's variant lists them, so the position
// in `ids` is also the expected index: 0 for HTTP, 1 for gRPC, 2 for WebSocket.
TEST_F(LookupsTest, AnyRequestFindsEachKindByItsId) {
  const Workspace ws = workspace();
  HttpRequest http;
  http.workspace_id = ws.id;
  GrpcRequest grpc;
  grpc.workspace_id = ws.id;
  WebsocketRequest websocket;
  websocket.workspace_id = ws.id;
  // The ids come from the records that store returns; the local ones were never given any.
  const auto ids = std::array{store(http).id, store(grpc).id, store(websocket).id};
  auto db = reader();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    auto found = get_any_request(db, ids[i]);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->index(), i);
  }
}

TEST_F(LookupsTest, ListsKeepTheirFixedOrdersAndLimits) {
  const Workspace ws = workspace();
  HttpRequest rq;
  rq.workspace_id = ws.id;
  rq = store(rq);
  std::vector<std::string> responses;  // oldest first
  for (int i = 1; i <= 5; ++i) {
    HttpResponse response;
    response.workspace_id = ws.id;
    response.request_id = rq.id;
    // at(i) differs in its seconds, which `created` reads back below to identify each record.
    response.created_at = at(i);
    responses.push_back(store(response).id);
  }
  GrpcRequest grpc_rq;
  grpc_rq.workspace_id = ws.id;
  grpc_rq = store(grpc_rq);
  WebsocketRequest ws_rq;
  ws_rq.workspace_id = ws.id;
  ws_rq = store(ws_rq);
  GrpcConnection connection;
  connection.workspace_id = ws.id;
  connection.request_id = grpc_rq.id;
  WebsocketConnection ws_connection;
  ws_connection.workspace_id = ws.id;
  ws_connection.request_id = ws_rq.id;
  const std::string grpc_connection_id = store(connection).id;
  const std::string ws_connection_id = store(ws_connection).id;
  for (int i = 1; i <= 3; ++i) {
    HttpResponseEvent event;
    event.workspace_id = ws.id;
    event.response_id = responses[0];
    // For i = 1, 2, 3 this gives seconds 9, 8, 7, so a list in insertion order would differ from
    // the expected 7, 8, 9.
    event.created_at = at(10 - i);  // stored newest first
    store(event);
    GrpcEvent grpc_event;
    grpc_event.workspace_id = ws.id;
    grpc_event.request_id = grpc_rq.id;
    grpc_event.connection_id = grpc_connection_id;
    grpc_event.created_at = at(i);
    store(grpc_event);
    WebsocketEvent ws_event;
    ws_event.workspace_id = ws.id;
    ws_event.request_id = ws_rq.id;
    ws_event.connection_id = ws_connection_id;
    ws_event.created_at = at(i);
    store(ws_event);
  }

  auto db = reader();
  // Reduces a list to the seconds of its creation times. It dereferences the result, so each call
  // comes after an ASSERT_TRUE on that list.
  auto created = [](const auto& list) {
    std::vector<int> seconds;
    for (const auto& record : *list) seconds.push_back(record.created_at.second);
    return seconds;
  };
  // The limit applies after sorting newest first: of the seconds 1 to 5, the limit of 3 keeps 5, 4
  // and 3.
  auto limited = list_http_responses_of_request(db, rq.id, 3);
  ASSERT_TRUE(limited);
  EXPECT_EQ(created(limited), (std::vector<int>{5, 4, 3}));
  // Without a limit argument all five responses come back.
  auto all = list_http_responses_of_request(db, rq.id);
  ASSERT_TRUE(all);
  EXPECT_EQ(created(all), (std::vector<int>{5, 4, 3, 2, 1}));
  auto of_workspace = list_http_responses(db, ws.id, 2);
  ASSERT_TRUE(of_workspace);
  EXPECT_EQ(created(of_workspace), (std::vector<int>{5, 4}));

  auto timeline = list_http_response_events(db, responses[0]);  // oldest first
  ASSERT_TRUE(timeline);
  EXPECT_EQ(created(timeline), (std::vector<int>{7, 8, 9}));
  // Events of connections run newest first, the opposite of the response timeline above.
  auto grpc_events = list_grpc_events(db, grpc_connection_id);
  ASSERT_TRUE(grpc_events);
  EXPECT_EQ(created(grpc_events), (std::vector<int>{3, 2, 1}));
  auto ws_events = list_websocket_events(db, ws_connection_id);
  ASSERT_TRUE(ws_events);
  EXPECT_EQ(created(ws_events), (std::vector<int>{3, 2, 1}));

  // An unknown request is not an error for a list query; it simply has no responses.
  auto none = list_http_responses_of_request(db, "rq_none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LookupsTest, SettingsFallBackToTheDefaultsWithoutStoringThem) {
  ASSERT_EQ(count("settings"), 0);
  {
    auto db = reader();
    auto settings = get_settings(db);
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(*settings, default_settings());
    EXPECT_EQ(settings->theme_dark, "quib-dark");
    EXPECT_EQ(settings->interface_scale, 1.0f);
    EXPECT_TRUE(settings->editor_soft_wrap);
  }
  // Still no row: the defaults were made up for the caller and not written.
  EXPECT_EQ(count("settings"), 0);

  Settings mine = default_settings();
  mine.theme_dark = "midnight";
  store(mine);
  {
    auto db = reader();
    auto settings = get_settings(db);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->theme_dark, "midnight");
  }

  // A stored row that does not read counts as missing; it is not replaced here.
  exec("UPDATE settings SET proxy = '{' WHERE id = 'default'");
  {
    auto db = reader();
    auto damaged = get_settings(db);
    ASSERT_TRUE(damaged) << damaged.error().message();
    EXPECT_EQ(*damaged, default_settings());
  }
  // The damaged row is still there, even though the caller was given defaults.
  EXPECT_EQ(count("settings"), 1);
}

TEST_F(LookupsTest, OptionalLookupsAreNoneOnlyForAMissingRow) {
  const Workspace ws = workspace();
  WorkspaceMeta meta;
  meta.workspace_id = ws.id;
  meta.setting_sync_dir = "/sync";
  store(meta);
  {
    auto db = reader();
    auto missing_meta = get_workspace_meta(db, "wk_none");
    // The outer result says that the query ran, the inner optional that it found nothing. Callers
    // have to check both.
    ASSERT_TRUE(missing_meta);
    EXPECT_FALSE(*missing_meta);
    auto missing_plugin = get_plugin_by_directory(db, "/plugins/none");
    ASSERT_TRUE(missing_plugin);
    EXPECT_FALSE(*missing_plugin);
    auto missing_introspection = get_graphql_introspection(db, "rq_none");
    ASSERT_TRUE(missing_introspection);
    EXPECT_FALSE(*missing_introspection);
    auto found = get_workspace_meta(db, ws.id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->setting_sync_dir, "/sync");
  }
  // Breaks a JSON column of a row that does exist. Unlike the settings, this lookup must report an
  // error, because an empty optional would make the row look missing.
  exec("UPDATE workspace_metas SET encryption_key = '{' WHERE workspace_id = '" + ws.id + "'");
  auto db = reader();
  EXPECT_FALSE(get_workspace_meta(db, ws.id));
}

TEST_F(LookupsTest, ACookieJarIsCreatedOnlyForAWorkspaceWithout) {
  const Workspace ws = workspace();
  // Round 0 creates the jar, round 1 has to find it and write nothing.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto done = tx([&](ClientDb& db) -> std::expected<int, ModelError> {
      if (auto made = list_cookie_jars_or_create(db, ws.id); !made) {
        return std::unexpected(made.error());
      }
      return 0;
    });
    ASSERT_TRUE(done) << done.error().message();
    // Draining in each round empties the queue, so what round 1 sees can only come from round 1.
    auto sent = changes_.drain();
    if (round == 1) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].change, ModelChangeEvent(ModelChangeUpsert{true}));
    // The call passes no update source; a jar created this way counts as a background change.
    EXPECT_EQ(sent[0].update_source, UpdateSource(UpdateSourceBackground{}));
  }
  auto db = reader();
  auto jars = list_cookie_jars(db, ws.id);
  ASSERT_TRUE(jars);
  // One jar after two rounds, so the second call did not add another.
  ASSERT_EQ(jars->size(), 1u);
  EXPECT_EQ((*jars)[0].name, "Default");
  EXPECT_TRUE((*jars)[0].cookies.empty());
  EXPECT_TRUE((*jars)[0].id.starts_with("cj_"));
}

TEST_F(LookupsTest, AWorkspaceMetaIsCreatedOnFirstUseAndLoggedOnce) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  query_log("workspace_metas").sinks().push_back(sink);
  const Workspace ws = workspace();
  std::string first_id;
  // Both calls must return the same record: the id of round 0 is remembered and compared in each
  // round.
  for (int round = 0; round < 2; ++round) {
    auto meta = tx([&](ClientDb& db) { return get_or_create_workspace_meta(db, ws.id); });
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_TRUE(meta->id.starts_with("wm_"));
    EXPECT_EQ(meta->workspace_id, ws.id);
    EXPECT_FALSE(meta->setting_sync_dir);
    if (round == 0) first_id = meta->id;
    EXPECT_EQ(meta->id, first_id);
  }
  query_log("workspace_metas").sinks().pop_back();
  // One change for two calls, because the second call finds the stored row.
  EXPECT_EQ(changes_.drain().size(), 1u);
  const std::string line = "Creating WorkspaceMeta for " + ws.id;
  const std::string text = captured.str();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The first and the last occurrence are at the same position, so the line appears exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged twice";
  EXPECT_NE(text.find("quib_models::queries::workspace_metas"), std::string::npos) << text;
}

TEST_F(LookupsTest, SyncStatesMatchTheDirectoryExactly) {
  const Workspace ws = workspace();
  const Workspace other = workspace("Other");
  // Beside the wanted state, each entry differs in one respect: a trailing slash, another
  // directory, another workspace. A match by prefix or by normalised path would return more than
  // one.
  const std::pair<std::string, std::string> states[] = {
      {ws.id, "/sync/a"}, {ws.id, "/sync/a/"}, {ws.id, "/sync/b"}, {other.id, "/sync/a"}};
  for (const auto& [workspace_id, dir] : states) {
    SyncState state;
    state.workspace_id = workspace_id;
    state.sync_dir = dir;
    state.model_id = "rq_1";
    store(state);
  }
  auto db = reader();
  auto found = list_sync_states(db, ws.id, "/sync/a");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].sync_dir, "/sync/a");
  EXPECT_EQ((*found)[0].workspace_id, ws.id);
}

TEST_F(LookupsTest, ReadsInsideATransactionSeeItsOwnWrites) {
  const Workspace ws = workspace();
  auto seen = tx([&](ClientDb& db) -> std::expected<std::size_t, ModelError> {
    Folder f;
    f.workspace_id = ws.id;
    // The folder is not committed when list_folders runs. It is found because both calls go
    // through the same `db`.
    if (auto stored = db.upsert(f, kWindow); !stored) return std::unexpected(stored.error());
    auto folders = list_folders(db, ws.id);
    if (!folders) return std::unexpected(folders.error());
    return folders->size();
  });
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*seen, 1u);
}

}  // namespace
}  // namespace quib::models
