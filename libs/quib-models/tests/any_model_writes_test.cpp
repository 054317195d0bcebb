// The front end's generic record writes: which kinds each direction takes, the refusal texts,
// and that an accepted write is the kind's own journalled write.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "journal_fixture.hpp"
#include "store_fixture.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/queries/record_writes.hpp"

namespace quib::models {
namespace {

using test_support::JournalTest;

using test_support::kMain;

// The class adds nothing; it gives these tests a suite name of their own on top of the journal
// fixture.
class AnyModelWrites : public JournalTest {};

TEST_F(AnyModelWrites, RefusedKindsFailWithTheirDebugFormAndWriteNothing) {
  GrpcEvent event;
  event.id = "ge_1";
  // The two lists overlap but are not the same. Connections are refused only for upserts, since a
  // later test deletes them, while KeyValue, Settings and WorkspaceMeta are refused only for
  // deletes. A kind whose support changes in one direction must move in that list alone.
  const AnyModel refused_upserts[] = {
      event, GraphQlIntrospection{}, GrpcConnection{}, HttpResponseEvent{}, ImportSource{},
      SyncState{}, WebsocketConnection{}, WebsocketEvent{}};
  const AnyModel refused_deletes[] = {event, GraphQlIntrospection{}, HttpResponseEvent{},
                                      ImportSource{}, KeyValue{}, Settings{}, SyncState{},
                                      WebsocketEvent{}, WorkspaceMeta{}};
  for (const auto& model : refused_upserts) {
    SCOPED_TRACE(model_tag(model));
    auto result =
        tx([&](ClientDb& db) { return upsert_any_model(db, model, kMain, blobs(), responses()); });
    ASSERT_FALSE(result);
    // The expected text is built from the model's debug form, so a change to any record's debug
    // output carries over here by itself.
    EXPECT_EQ(result.error(), ModelError::generic_error("Cannot upsert AnyModel " +
                                                        codec::to_debug(model) + ")"));
  }
  for (const auto& model : refused_deletes) {
    SCOPED_TRACE(model_tag(model));
    auto result =
        tx([&](ClientDb& db) { return delete_any_model(db, model, kMain, blobs(), responses()); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelError::generic_error("Cannot delete AnyModel " +
                                                        codec::to_debug(model) + ")"));
  }
  auto grpc =
      tx([&](ClientDb& db) { return upsert_any_model(db, event, kMain, blobs(), responses()); });
  ASSERT_FALSE(grpc);
  EXPECT_TRUE(grpc.error().message().starts_with("HTTP error: Cannot upsert AnyModel GrpcEvent(GrpcEvent { "))
      << grpc.error().message();
  // Three closers are expected: the record's brace, the variant's parenthesis and the one the
  // message itself ends with.
  EXPECT_TRUE(grpc.error().message().ends_with(" }))")) << grpc.error().message();
  // Checked once after both loops, this covers every refusal above: no journal row was written and
  // no change was sent to listeners.
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes().try_receive());
}

TEST_F(AnyModelWrites, AnUpsertStoresTheKindAndAnswersWithTheNewId) {
  // The workspace goes in with a blank id and the call answers with the one it was given. The
  // request below needs that answer as its `workspace_id`.
  auto ws = tx(
      [&](ClientDb& db) { return upsert_any_model(db, Workspace{}, kMain, blobs(), responses()); });
  ASSERT_TRUE(ws) << ws.error().message();
  HttpRequest request;
  request.workspace_id = *ws;
  auto id =
      tx([&](ClientDb& db) { return upsert_any_model(db, request, kMain, blobs(), responses()); });
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(id->starts_with("rq_"));
  // The newest journal row must name the request, which ties the returned id to the write that was
  // recorded and not just to the stored row.
  EXPECT_EQ(text("SELECT model_id FROM model_changes ORDER BY id DESC LIMIT 1"), *id);
  auto sent = changes().drain();
  // Two upserts give two messages in order of writing, the workspace at index 0 and the request at
  // index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<HttpRequest>(sent[1].model).id, *id);
  EXPECT_EQ(sent[1].update_source, kMain);
}

TEST_F(AnyModelWrites, ConnectionsCanBeDeletedThoughNotStoredEvenWhenTheRowIsGone) {
  // Neither connection is ever stored. The delete still succeeds, answers with the id it was
  // handed and journals a deletion.
  GrpcConnection grpc;
  grpc.id = "gc_gone";
  WebsocketConnection ws;
  ws.id = "wc_gone";
  for (const AnyModel& model : {AnyModel(grpc), AnyModel(ws)}) {
    SCOPED_TRACE(model_tag(model));
    auto id =
        tx([&](ClientDb& db) { return delete_any_model(db, model, kMain, blobs(), responses()); });
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(*id == "gc_gone" || *id == "wc_gone");
  }
  // Ordering by the journal's own id gives the order of writing, so the gRPC row has to come
  // first, as in the loop.
  EXPECT_EQ(rows("SELECT model_id, change FROM model_changes ORDER BY id"),
            (Rows{{std::string("gc_gone"), std::string(R"({"type":"delete"})")},
                  {std::string("wc_gone"), std::string(R"({"type":"delete"})")}}));
}

// The kinds whose writes carry rules of their own reach those rules through the dispatch.
TEST_F(AnyModelWrites, KindsWithTheirOwnRulesGoThroughTheirOperations) {
  Workspace workspace;
  workspace.id = "wk_1";
  ASSERT_TRUE(tx([&](ClientDb& db) { return upsert_workspace(db, workspace, kMain); }));
  Environment environment;
  environment.workspace_id = "wk_1";
  // The environment belongs to the folder, and its name is left blank so that the stored one, `F
  // Environment`, can only come from the folder's name `F`.
  environment.parent_model = "folder";
  environment.parent_id = "fl_1";
  environment.variables = {EnvironmentVariable{}};  // blank rows are dropped on the way in
  Folder folder;
  folder.id = "fl_1";
  folder.workspace_id = "wk_1";
  folder.name = "F";
  HttpRequest request;
  request.id = "rq_1";
  request.workspace_id = "wk_1";
  request.folder_id = "fl_1";
  HttpResponse response;
  response.workspace_id = "wk_1";
  response.request_id = "rq_1";
  response.body_path = (responses() / "body").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the response is stored.
  std::ofstream(*response.body_path) << "x";
  ASSERT_TRUE(tx([&](ClientDb& db) -> std::expected<std::string, ModelError> {
    // The folder has to be stored before the request, because a request's parent folder is checked
    // against its workspace. Both calls return the same type, so a failure can be handed on as it
    // is.
    if (auto f = upsert_any_model(db, folder, kMain, blobs(), responses()); !f) return f;
    return upsert_any_model(db, request, kMain, blobs(), responses());
  }));

  auto env_id = tx(
      [&](ClientDb& db) { return upsert_any_model(db, environment, kMain, blobs(), responses()); });
  ASSERT_TRUE(env_id) << env_id.error().message();
  EXPECT_EQ(text("SELECT name FROM environments WHERE id = '" + *env_id + "'"), "F Environment");
  EXPECT_EQ(text("SELECT variables FROM environments WHERE id = '" + *env_id + "'"), "[]");
  auto response_id =
      tx([&](ClientDb& db) { return upsert_any_model(db, response, kMain, blobs(), responses()); });
  ASSERT_TRUE(response_id) << response_id.error().message();
  // The local record was stored with a blank id. The delete further down takes its id from the
  // record it is given, so the new one is copied back first, and likewise for the environment.
  response.id = *response_id;

  GrpcRequest grpc;
  grpc.id = "gr_1";
  grpc.workspace_id = "wk_1";
  WebsocketRequest websocket;
  websocket.id = "wr_1";
  websocket.workspace_id = "wk_1";
  ASSERT_TRUE(tx([&](ClientDb& db) -> std::expected<GrpcRequest, ModelError> {
    // The two upserts return different record types, so only the error can be passed on and has to
    // be wrapped again.
    if (auto w = upsert_websocket_request(db, websocket, kMain); !w)
      return std::unexpected(w.error());
    return upsert_grpc_request(db, grpc, kMain);
  }));

  environment.id = *env_id;
  // The order runs from the inside out: the response before its request, the environment before
  // its folder, the workspace last. The request `rq_1` is left out on purpose of the check after
  // the loop, which expects the folder's deletion to remove it.
  const AnyModel deletes[] = {response, environment, grpc, websocket, folder, workspace};
  for (const AnyModel& model : deletes) {
    SCOPED_TRACE(model_tag(model));
    auto id =
        tx([&](ClientDb& db) { return delete_any_model(db, model, kMain, blobs(), responses()); });
    ASSERT_TRUE(id) << id.error().message();
  }
  // Deleting the response must also remove the body file it points to, not only its row.
  EXPECT_FALSE(std::filesystem::exists(responses() / "body"));
  for (const char* table : {"http_responses", "grpc_requests", "websocket_requests", "folders",
                            "http_requests", "workspaces"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(table), 0);
  }
  // The folder took its request along; a request deleted by itself goes the same way.
  EXPECT_EQ(count("model_changes WHERE model_id = 'rq_1' AND change LIKE '%delete%'"), 1);
  HttpRequest lone = request;
  // The copy still points at the deleted folder and workspace, so it gets no parent, a fresh id
  // and a workspace of its own before it is stored.
  lone.folder_id.reset();
  lone.id = "rq_2";
  Workspace second;
  second.id = "wk_2";
  lone.workspace_id = "wk_2";
  ASSERT_TRUE(tx([&](ClientDb& db) -> std::expected<HttpRequest, ModelError> {
    if (auto w = upsert_workspace(db, second, kMain); !w) return std::unexpected(w.error());
    return upsert_http_request(db, lone, kMain);
  }));
  auto lone_id =
      tx([&](ClientDb& db) { return delete_any_model(db, lone, kMain, blobs(), responses()); });
  ASSERT_TRUE(lone_id) << lone_id.error().message();
  EXPECT_EQ(count("http_requests"), 0);
}

// A record is put only into a folder of its own workspace; a parent of another one is refused and
// nothing is written.
TEST_F(AnyModelWrites, AParentFolderOfAnotherWorkspaceIsRefused) {
  for (const char* id : {"wk_1", "wk_2"}) {
    Workspace workspace;
    workspace.id = id;
    ASSERT_TRUE(tx([&](ClientDb& db) { return upsert_workspace(db, workspace, kMain); }));
  }
  Folder other;
  other.id = "fl_other";
  other.workspace_id = "wk_2";
  ASSERT_TRUE(tx([&](ClientDb& db) { return upsert_any_model(db, other, kMain, blobs(), responses()); }));
  // The baseline is taken after the setup, which journals writes of its own; the refusals below
  // must leave the number where it is.
  const auto journalled = count("model_changes");

  Folder folder;
  folder.workspace_id = "wk_1";
  folder.folder_id = "fl_other";
  HttpRequest http;
  http.workspace_id = "wk_1";
  http.folder_id = "fl_other";
  WebsocketRequest websocket;
  websocket.workspace_id = "wk_1";
  websocket.folder_id = "fl_other";
  for (const AnyModel& model : {AnyModel(folder), AnyModel(http), AnyModel(websocket)}) {
    SCOPED_TRACE(model_tag(model));
    auto refused = tx([&](ClientDb& db) { return upsert_any_model(db, model, kMain, blobs(), responses()); });
    ASSERT_FALSE(refused);
    // The message names both the folder and the record's workspace, and is the same for all three
    // kinds.
    EXPECT_EQ(refused.error(), ModelError::generic_error("Folder fl_other is not in the workspace wk_1"));
  }
  EXPECT_EQ(count("model_changes"), journalled);
  // The one folder counted is `fl_other` from the setup.
  EXPECT_EQ(count("folders"), 1);
  EXPECT_EQ(count("http_requests"), 0);

  // In its own workspace the same parent is taken.
  folder.workspace_id = "wk_2";
  // Only the workspace has changed since the refusal, so success here shows that the mismatch was
  // the cause and not the parent itself.
  auto placed = tx([&](ClientDb& db) { return upsert_any_model(db, folder, kMain, blobs(), responses()); });
  ASSERT_TRUE(placed) << placed.error().message();
}

}  // namespace
}  // namespace quib::models
