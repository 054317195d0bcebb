// The front end's generic record writes: which kinds each direction takes, the refusal texts,
// and that an accepted write is the kind's own journalled write.
#include <gtest/gtest.h>

#include <string>

#include "journal_fixture.hpp"
#include "quib/codec/codec.hpp"

namespace quib::models {
namespace {

using testing::JournalTest;

const UpdateSource kMain = UpdateSourceWindow{"main_0"};

class AnyModelWrites : public JournalTest {};

TEST_F(AnyModelWrites, RefusedKindsFailWithTheirDebugFormAndWriteNothing) {
  GrpcEvent event;
  event.id = "ge_1";
  const AnyModel refused_upserts[] = {
      event, GraphQlIntrospection{}, GrpcConnection{}, HttpResponseEvent{}, ImportSource{},
      SyncState{}, WebsocketConnection{}, WebsocketEvent{}};
  const AnyModel refused_deletes[] = {event, GraphQlIntrospection{}, HttpResponseEvent{},
                                      ImportSource{}, KeyValue{}, Settings{}, SyncState{},
                                      WebsocketEvent{}, WorkspaceMeta{}};
  for (const auto& model : refused_upserts) {
    SCOPED_TRACE(model_tag(model));
    auto result = tx([&](ClientDb& db) { return db.upsert_any_model(model, kMain, blobs(), responses()); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelError::generic_error("Cannot upsert AnyModel " +
                                                        codec::to_debug(model) + ")"));
  }
  for (const auto& model : refused_deletes) {
    SCOPED_TRACE(model_tag(model));
    auto result = tx([&](ClientDb& db) { return db.delete_any_model(model, kMain, blobs(), responses()); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelError::generic_error("Cannot delete AnyModel " +
                                                        codec::to_debug(model) + ")"));
  }
  auto grpc = tx([&](ClientDb& db) { return db.upsert_any_model(event, kMain, blobs(), responses()); });
  ASSERT_FALSE(grpc);
  EXPECT_TRUE(grpc.error().message().starts_with("HTTP error: Cannot upsert AnyModel GrpcEvent(GrpcEvent { "))
      << grpc.error().message();
  EXPECT_TRUE(grpc.error().message().ends_with(" }))")) << grpc.error().message();
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes().try_receive());
}

TEST_F(AnyModelWrites, AnUpsertStoresTheKindAndAnswersWithTheNewId) {
  auto ws = tx([&](ClientDb& db) { return db.upsert_any_model(Workspace{}, kMain, blobs(), responses()); });
  ASSERT_TRUE(ws) << ws.error().message();
  HttpRequest request;
  request.workspace_id = *ws;
  auto id = tx([&](ClientDb& db) { return db.upsert_any_model(request, kMain, blobs(), responses()); });
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(id->starts_with("rq_"));
  EXPECT_EQ(text("SELECT model_id FROM model_changes ORDER BY id DESC LIMIT 1"), *id);
  auto sent = changes().drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<HttpRequest>(sent[1].model).id, *id);
  EXPECT_EQ(sent[1].update_source, kMain);
}

TEST_F(AnyModelWrites, ConnectionsCanBeDeletedThoughNotStoredEvenWhenTheRowIsGone) {
  GrpcConnection grpc;
  grpc.id = "gc_gone";
  WebsocketConnection ws;
  ws.id = "wc_gone";
  for (const AnyModel& model : {AnyModel(grpc), AnyModel(ws)}) {
    SCOPED_TRACE(model_tag(model));
    auto id = tx([&](ClientDb& db) { return db.delete_any_model(model, kMain, blobs(), responses()); });
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(*id == "gc_gone" || *id == "wc_gone");
  }
  EXPECT_EQ(rows("SELECT model_id, change FROM model_changes ORDER BY id"),
            (Rows{{std::string("gc_gone"), std::string(R"({"type":"delete"})")},
                  {std::string("wc_gone"), std::string(R"({"type":"delete"})")}}));
}

}  // namespace
}  // namespace quib::models
