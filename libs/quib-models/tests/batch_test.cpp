// The batch upsert (kind order, log lines, all-or-nothing with the caller's transaction) and the
// example workspace seeded through it.
#include <gtest/gtest.h>

#include <set>

#include "quib/codec/codec.hpp"
#include "quib/models/example_workspace.hpp"
#include "quib/models/queries/batch.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;
using Batch = test_support::StoreTest;

HttpRequest request_in(const std::string& workspace_id, std::string name) {
  return make<HttpRequest>([&](HttpRequest& r) {
    r.workspace_id = workspace_id;
    r.name = std::move(name);
  });
}

TEST_F(Batch, StoresKindsInTheFixedOrderAndLogsOneLinePerKind) {
  Workspace ws = make<Workspace>([](Workspace& r) { r.id = "wk_batch"; });
  Folder folder = make<Folder>([](Folder& r) {
    r.id = "fl_later";
    r.workspace_id = "wk_batch";
  });
  // The request names a folder that the same batch stores later.
  HttpRequest request = request_in("wk_batch", "in folder");
  request.folder_id = "fl_later";
  Environment environment = make<Environment>([](Environment& r) {
    r.workspace_id = "wk_batch";
    r.name = "Env";
  });
  auto stored = tx([&](ClientDb& db) {
    return batch_upsert(db, {ws}, {environment}, {folder}, {request, request_in("wk_batch", "b")},
                        {}, {}, kMain);
  });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->workspaces.size(), 1u);
  ASSERT_EQ(stored->http_requests.size(), 2u);
  EXPECT_TRUE(stored->http_requests[0].id.starts_with("rq_"));
  EXPECT_EQ(stored->http_requests[0].folder_id, "fl_later");
  EXPECT_TRUE(stored->environments.at(0).id.starts_with("ev_"));
  EXPECT_TRUE(stored->grpc_requests.empty());

  const std::vector<std::string> models = {"workspace", "http_request", "http_request", "folder",
                                           "environment"};
  std::vector<std::string> journalled;
  for (const auto& row : rows("SELECT model FROM model_changes ORDER BY id")) {
    journalled.push_back(std::get<std::string>(row[0]));
  }
  EXPECT_EQ(journalled, models);
  EXPECT_EQ(changes().drain().size(), 5u);
  EXPECT_EQ(log(),
            "info quib_models::queries::batch Upserted 1 workspaces\n"
            "info quib_models::queries::batch Upserted Imported 2 http_requests\n"
            "info quib_models::queries::batch Upserted 1 folders\n"
            "info quib_models::queries::batch Upserted 1 environments\n");
}

TEST_F(Batch, EmptyListsWriteAndLogNothing) {
  auto stored = tx([&](ClientDb& db) { return batch_upsert(db, {}, {}, {}, {}, {}, {}, kMain); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, BatchUpsertResult{});
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_EQ(log(), "");
}

TEST_F(Batch, AnExistingIdIsOverwrittenKeepingItsCreationTime) {
  const Workspace ws = workspace();
  HttpRequest old = seed(make<HttpRequest>([&](HttpRequest& r) {
    r.id = "rq_same";
    r.workspace_id = ws.id;
    r.created_at = at(5);
  }));
  old.name = "renamed";
  old.created_at = at(50);
  auto stored =
      tx([&](ClientDb& db) { return batch_upsert(db, {}, {}, {}, {old}, {}, {}, kMain); });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->http_requests.at(0).name, "renamed");
  EXPECT_EQ(stored->http_requests.at(0).created_at, at(5));
  EXPECT_EQ(journal(), std::vector<std::string>{"rq_same upsert"});
}

TEST_F(Batch, AFailureOnTheThirdRequestRollsTheWholeBatchBack) {
  const Workspace existing = workspace();
  Workspace ws = make<Workspace>([](Workspace& r) { r.id = "wk_new"; });
  // The third request's workspace exists nowhere, so the store refuses it.
  std::vector<HttpRequest> requests = {request_in("wk_new", "1"), request_in("wk_new", "2"),
                                       request_in("wk_missing", "3"), request_in("wk_new", "4")};
  GrpcRequest grpc = make<GrpcRequest>([](GrpcRequest& r) { r.workspace_id = "wk_new"; });
  auto stored = tx([&](ClientDb& db) {
    return batch_upsert(db, {ws}, {}, {test_support::folder("wk_new", "f")}, requests, {grpc}, {},
                        kMain);
  });
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), ModelErrorKind::SqlError);
  EXPECT_NE(stored.error().message().find("FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(count("workspaces"), 1);  // the one stored before
  EXPECT_EQ(count("http_requests"), 0);
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_TRUE(changes().drain().empty());
  EXPECT_EQ(log(), "info quib_models::queries::batch Upserted 1 workspaces\n");
}

TEST_F(Batch, TheSameIdTwiceIsWrittenTwiceAndTheLaterWins) {
  const Workspace ws = workspace();
  HttpRequest first = request_in(ws.id, "first");
  first.id = "rq_twice";
  HttpRequest second = first;
  second.name = "second";
  auto stored = tx([&](ClientDb& db) {
    return batch_upsert(db, {}, {}, {}, {first, second}, {}, {}, kMain);
  });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->http_requests.size(), 2u);
  EXPECT_EQ(text("SELECT name FROM http_requests WHERE id = 'rq_twice'"), "second");
  EXPECT_EQ(changes().drain().size(), 2u);
}

// A batch writes requests before folders and may list a child folder before its parent: a folder
// not stored yet is taken, and stays taken when it never comes. Once the batch stores it, it must
// be of the workspace of what it already holds; otherwise the whole batch is refused.
TEST_F(Batch, AFolderMayFollowWhatItHoldsOnlyInTheSameWorkspace) {
  for (const char* id : {"wk_a", "wk_b"}) seed(make<Workspace>([&](Workspace& r) { r.id = id; }));
  const auto in_folder = [](const char* id, const char* workspace_id, std::optional<std::string> parent) {
    return make<Folder>([&](Folder& r) {
      r.id = id;
      r.workspace_id = workspace_id;
      r.folder_id = std::move(parent);
    });
  };
  const auto request = [](const char* workspace_id, const char* folder_id) {
    HttpRequest r = request_in(workspace_id, "r");
    r.folder_id = folder_id;
    return r;
  };
  const Environment environment = make<Environment>([](Environment& r) {
    r.workspace_id = "wk_a";
    r.parent_model = "folder";
    r.parent_id = "fl_b3";
  });
  struct Case {
    const char* name;
    std::vector<Folder> folders;
    std::vector<HttpRequest> requests;
    std::vector<Environment> environments;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"child folder and request before their parents",
       {in_folder("fl_child", "wk_a", "fl_parent"), in_folder("fl_parent", "wk_a", std::nullopt)},
       {request("wk_a", "fl_child")}, {}, std::nullopt},
      {"a folder that never comes", {}, {request("wk_a", "fl_nowhere")}, {}, std::nullopt},
      {"moved within its workspace", {in_folder("fl_child", "wk_a", std::nullopt)}, {}, {}, std::nullopt},
      {"request before a folder of another workspace", {in_folder("fl_b1", "wk_b", std::nullopt)},
       {request("wk_a", "fl_b1")}, {}, "Folder fl_b1 is not in the workspace wk_a"},
      {"folder before a parent of another workspace",
       {in_folder("fl_a2", "wk_a", "fl_b2"), in_folder("fl_b2", "wk_b", std::nullopt)}, {}, {},
       "Folder fl_b2 is not in the workspace wk_a"},
      {"environment under a folder of another workspace", {in_folder("fl_b3", "wk_b", std::nullopt)}, {},
       {environment}, "Folder fl_b3 is not in the workspace wk_a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changes().drain();
    const auto folders = count("folders");
    const auto requests = count("http_requests");
    const auto journalled = count("model_changes");
    auto stored = tx([&](ClientDb& db) {
      return batch_upsert(db, {}, c.environments, c.folders, c.requests, {}, {}, kMain);
    });
    if (!c.refusal) {
      ASSERT_TRUE(stored) << stored.error().message();
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), ModelError::generic_error(*c.refusal));
    EXPECT_EQ(count("folders"), folders);
    EXPECT_EQ(count("http_requests"), requests);
    EXPECT_EQ(count("model_changes"), journalled);
    EXPECT_TRUE(changes().drain().empty());
  }
  EXPECT_EQ(count("folders WHERE id = 'fl_child' AND folder_id IS NULL"), 1);
  EXPECT_EQ(count("environments"), 0);
}

// ---- the example workspace ----

template <class T>
void expect_ids(const std::vector<T>& records, std::string_view prefix, std::size_t count) {
  EXPECT_EQ(records.size(), count) << prefix;
  for (const T& record : records) {
    EXPECT_TRUE(record.id.starts_with(std::string(prefix) + "_")) << record.id;
  }
}

TEST_F(Batch, TheExampleHasItsRecordsUnderFreshIdsWithNoPlaceholderLeft) {
  const DateTime before = now_utc();
  auto seeded = seed_example_workspace(query_manager(), kMain);
  ASSERT_TRUE(seeded) << seeded.error().message();
  expect_ids(seeded->workspaces, "wk", 1);
  expect_ids(seeded->environments, "ev", 2);
  expect_ids(seeded->folders, "fl", 4);
  expect_ids(seeded->http_requests, "rq", 9);
  EXPECT_TRUE(seeded->grpc_requests.empty());
  EXPECT_TRUE(seeded->websocket_requests.empty());
  EXPECT_EQ(log(),
            "info quib_models::queries::batch Upserted 1 workspaces\n"
            "info quib_models::queries::batch Upserted Imported 9 http_requests\n"
            "info quib_models::queries::batch Upserted 4 folders\n"
            "info quib_models::queries::batch Upserted 2 environments\n");

  // No placeholder left in anything stored.
  EXPECT_EQ(codec::to_json_text(*seeded).find("{{"), std::string::npos);
  for (const auto& row : rows("SELECT payload FROM model_changes")) {
    EXPECT_EQ(std::get<std::string>(row[0]).find("{{"), std::string::npos);
  }

  const std::string& workspace_id = seeded->workspaces[0].id;
  auto named = [&](std::string_view name) -> const HttpRequest& {
    for (const HttpRequest& r : seeded->http_requests) {
      if (r.name == name) return r;
    }
    ADD_FAILURE() << name;
    return seeded->http_requests[0];
  };
  const Folder* auth = nullptr;
  for (const Folder& f : seeded->folders) {
    EXPECT_EQ(f.workspace_id, workspace_id);
    if (f.name == "Authentication") auth = &f;
  }
  ASSERT_NE(auth, nullptr);
  EXPECT_NE(auth->authentication.at("token").get<std::string>().find(named("Log in").id),
            std::string::npos);
  EXPECT_EQ(named("Get my profile").folder_id, auth->id);
  EXPECT_NE(named("Posts by the first user").url_parameters.at(0).value.find(named("List users").id),
            std::string::npos);
  for (const HttpRequest& r : seeded->http_requests) {
    EXPECT_EQ(r.workspace_id, workspace_id);
    EXPECT_GE(r.created_at, before);  // stamped at seeding, not the parsed default
    EXPECT_EQ(r.updated_at, r.created_at);
  }
  for (const ModelPayload& payload : changes().drain()) {
    EXPECT_EQ(payload.update_source, kMain);
  }
  // The base environment, read back from its row.
  EXPECT_EQ(seeded->environments[0].name, "Global Variables");
  EXPECT_TRUE(seeded->environments[0].base);
}

TEST_F(Batch, TwoExamplesShareNoId) {
  auto first = seed_example_workspace(query_manager(), kMain);
  auto second = seed_example_workspace(query_manager(), kMain);
  ASSERT_TRUE(first && second);
  std::set<std::string> first_ids;
  auto collect = [](const BatchUpsertResult& r, auto&& each) {
    for (const auto& x : r.workspaces) each(x.id);
    for (const auto& x : r.environments) each(x.id);
    for (const auto& x : r.folders) each(x.id);
    for (const auto& x : r.http_requests) each(x.id);
  };
  collect(*first, [&](const std::string& id) { first_ids.insert(id); });
  EXPECT_EQ(first_ids.size(), 16u);
  const std::string second_text = codec::to_json_text(*second);
  for (const std::string& id : first_ids) {
    EXPECT_EQ(second_text.find(id), std::string::npos) << id;
  }
  EXPECT_EQ(count("workspaces"), 2);
  EXPECT_EQ(count("http_requests"), 18);
}

}  // namespace
}  // namespace quib::models
