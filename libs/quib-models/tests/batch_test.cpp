// The batch upsert (kind order, log lines, all-or-nothing with the caller's transaction) and the
// example workspace seeded through it.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "quib/codec/codec.hpp"
#include "quib/models/example_workspace.hpp"
#include "quib/models/queries/batch.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/duplicates.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/lookups.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;
using Batch = test_support::StoreTest;

// Sets no id. The write then assigns one with the rq_ prefix, so tests that need to find the row
// again set the id themselves.
HttpRequest request_in(const std::string& workspace_id, std::string name) {
  return make<HttpRequest>([&](HttpRequest& r) {
    r.workspace_id = workspace_id;
    r.name = std::move(name);
  });
}

// The lists go in as workspaces, environments, folders, HTTP requests, gRPC requests, WebSocket
// requests, but they are written in another order: requests come before folders, and folders
// before environments. The journal rows and the log lines both pin that order.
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
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(stored->http_requests.size(), 2u);
  EXPECT_TRUE(stored->http_requests[0].id.starts_with("rq_"));
  EXPECT_EQ(stored->http_requests[0].folder_id, "fl_later");
  EXPECT_TRUE(stored->environments.at(0).id.starts_with("ev_"));
  EXPECT_TRUE(stored->grpc_requests.empty());

  // Two requests give two entries, so the batch of 1 + 2 + 1 + 1 records leaves 5 journal rows,
  // and the same 5 changes come out of drain below. The rows are read by ascending id, which makes
  // this list the order of writing.
  const std::vector<std::string> models = {"workspace", "http_request", "http_request", "folder",
                                           "environment"};
  std::vector<std::string> journalled;
  for (const auto& row : rows("SELECT model FROM model_changes ORDER BY id")) {
    journalled.push_back(std::get<std::string>(row[0]));
  }
  EXPECT_EQ(journalled, models);
  EXPECT_EQ(changes().drain().size(), 5u);
  // The whole log is compared, so the absence of a gRPC or WebSocket line is checked too: a kind
  // with an empty list logs nothing. The request line alone carries the extra word Imported, and
  // the noun stays plural for a count of 1.
  EXPECT_EQ(log(),
            "info quib_models::queries::batch Upserted 1 workspaces\n"
            "info quib_models::queries::batch Upserted Imported 2 http_requests\n"
            "info quib_models::queries::batch Upserted 1 folders\n"
            "info quib_models::queries::batch Upserted 1 environments\n");
}

// With six empty lists the call still succeeds and returns a default result. There is no line
// saying that 0 were upserted.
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
  // The incoming record claims a creation time of at(50) while the stored row has at(5). The
  // result must show the stored time beside the new name, so created_at is not taken from the
  // caller on an update.
  old.created_at = at(50);
  auto stored =
      tx([&](ClientDb& db) { return batch_upsert(db, {}, {}, {}, {old}, {}, {}, kMain); });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->http_requests.at(0).name, "renamed");
  EXPECT_EQ(stored->http_requests.at(0).created_at, at(5));
  // One entry, for the batch's own write: the seeded workspace and request do not show up in the
  // journal.
  EXPECT_EQ(journal(), std::vector<std::string>{"rq_same upsert"});
}

// By the time the third request fails, the new workspace and two requests have been written inside
// the transaction. Returning the error from the lambda makes tx undo them, so the counts below
// show the rollback and not merely an early stop.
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
  // The log is not part of the transaction, so the workspace line survives the rollback. No
  // request line follows it, because a kind is logged once all its records are written and the
  // third of four failed.
  EXPECT_EQ(log(), "info quib_models::queries::batch Upserted 1 workspaces\n");
}

// Records of one list are not merged by id. Two entries with rq_twice give two results and two
// changes, but one row, which holds the name written last.
TEST_F(Batch, TheSameIdTwiceIsWrittenTwiceAndTheLaterWins) {
  const Workspace ws = workspace();
  HttpRequest first = request_in(ws.id, "first");
  first.id = "rq_twice";
  // Copied after the id is set, so both records carry rq_twice and differ in name alone.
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
  // Both workspaces must exist first, since the store refuses a record whose workspace is missing.
  // Otherwise the cases below would fail on the foreign key and never reach the folder rule.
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
  // An environment points at its folder through parent_model and parent_id, not through folder_id
  // as requests and folders do. This one belongs to wk_a and names a folder that its case stores
  // in wk_b.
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
    // Empty when the batch must be stored, otherwise the exact message of the refusal.
    std::optional<std::string> refusal;
  };
  // The cases share one store and run in order. The third rewrites fl_child, which the first
  // stored under fl_parent, and takes it to the top level. The refused cases use folder ids of
  // their own, so nothing stored earlier affects them. In a refusal the message names the folder
  // and the workspace of the record it would hold: a wk_a request naming fl_b1 of wk_b gives
  // "Folder fl_b1 is not in the workspace wk_a".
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
    // Throws away the changes of earlier cases, so that the emptiness check at the end of the loop
    // speaks for this case alone.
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
    // Requests are written before folders, so in the request case the row was already in when its
    // folder turned out to be of wk_b. Equal counts before and after show that it was taken out
    // again.
    EXPECT_EQ(count("folders"), folders);
    EXPECT_EQ(count("http_requests"), requests);
    EXPECT_EQ(count("model_changes"), journalled);
    EXPECT_TRUE(changes().drain().empty());
  }
  // Left by the third case, which moved the folder out of fl_parent.
  EXPECT_EQ(count("folders WHERE id = 'fl_child' AND folder_id IS NULL"), 1);
  // The only environment among the cases was in a refused batch.
  EXPECT_EQ(count("environments"), 0);
}

// A later transaction cannot see the records that named a folder before it was stored: a folder
// of another workspace taking that id is written, and every reader keeps the two apart. The
// record's walk finds no folder (as for a missing one), and the folder's environment, listing,
// copy and delete see only its own workspace's records.
TEST_F(Batch, ARecordNamingAFolderThatAnotherWorkspaceStoresLaterIsNotInIt) {
  for (const char* id : {"wk_a", "wk_b"}) seed(make<Workspace>([&](Workspace& r) { r.id = id; }));
  // Both environments name fl_x as their parent and differ in id, workspace and value, so a reader
  // that matched on the parent id alone would mix them up.
  const auto environment = [](const char* id, const char* workspace_id, const char* value) {
    return make<Environment>([&](Environment& r) {
      r.id = id;
      r.workspace_id = workspace_id;
      r.parent_model = "folder";
      r.parent_id = "fl_x";
      r.variables = {{true, "secret", value, std::nullopt}};
    });
  };
  // Five records of wk_a, one of each kind that can sit in a folder, name fl_x while no such
  // folder is stored. The batch takes them, as it takes any folder id not stored yet.
  auto ours = tx([&](ClientDb& db) -> std::expected<void, ModelError> {
    HttpRequest request = request_in("wk_a", "ours");
    request.id = "rq_a";
    request.folder_id = "fl_x";
    Folder child = make<Folder>([](Folder& r) {
      r.id = "fl_a";
      r.workspace_id = "wk_a";
      r.folder_id = "fl_x";
    });
    GrpcRequest grpc = make<GrpcRequest>([](GrpcRequest& r) {
      r.workspace_id = "wk_a";
      r.folder_id = "fl_x";
    });
    WebsocketRequest websocket = make<WebsocketRequest>([](WebsocketRequest& r) {
      r.workspace_id = "wk_a";
      r.folder_id = "fl_x";
    });
    auto stored = batch_upsert(db, {}, {environment("ev_a", "wk_a", "ours")}, {child}, {request}, {grpc}, {websocket}, kMain);
    // The error has to be handed on: tx sees only what the lambda returns, and an empty success
    // would hide a failed batch.
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  });
  ASSERT_TRUE(ours) << ours.error().message();
  // This batch holds nothing of wk_a, so the check within a batch has nothing to object to, and
  // fl_x becomes a folder of wk_b.
  auto theirs = tx([&](ClientDb& db) -> std::expected<void, ModelError> {
    const Folder folder = make<Folder>([](Folder& r) {
      r.id = "fl_x";
      r.workspace_id = "wk_b";
    });
    auto stored = batch_upsert(db, {}, {environment("ev_b", "wk_b", "theirs")}, {folder}, {}, {}, {}, kMain);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  });
  ASSERT_TRUE(theirs) << theirs.error().message();
  // Counts wk_a rows over the five tables: fl_a, rq_a, one gRPC request, one WebSocket request and
  // ev_a make 5. It is taken again after the copy and the delete, which must leave all of them in
  // place.
  const auto ours_rows = [&] {
    std::int64_t total = 0;
    for (const char* table : {"folders", "http_requests", "grpc_requests", "websocket_requests", "environments"}) {
      total += count(std::string(table) + " WHERE workspace_id = 'wk_a'");
    }
    return total;
  };
  EXPECT_EQ(ours_rows(), 5);

  // The checks in this lambda are EXPECT and not ASSERT, because a failing ASSERT does a plain
  // return, which does not compile in a function that returns a value. Results are therefore
  // tested by hand before they are opened.
  auto read = tx([&](ClientDb& db) -> std::expected<void, ModelError> {
    // The row fl_x exists by now, but for wk_a it counts as missing: the walk ends in
    // ModelNotFound instead of returning the environment of wk_b.
    auto our_chain = resolve_environments(db, "wk_a", "fl_x", std::nullopt);
    EXPECT_FALSE(our_chain);
    if (!our_chain) {
      EXPECT_EQ(our_chain.error().kind(), ModelErrorKind::ModelNotFound);
    }
    const HttpRequest request = *get_http_request(db, "rq_a");
    EXPECT_FALSE(resolve_headers_for_http_request(db, request));
    // The same folder id asked for from wk_b gives ev_b alone, although ev_a names fl_x as its
    // parent too.
    auto their_chain = resolve_environments(db, "wk_b", "fl_x", std::nullopt);
    EXPECT_TRUE(their_chain);
    if (their_chain) {
      std::vector<std::string> ids;
      for (const Environment& e : *their_chain) ids.push_back(e.id);
      EXPECT_EQ(ids, std::vector<std::string>{"ev_b"});
    }
    const Folder folder = *get_folder(db, "fl_x");
    auto own = get_folder_environment(db, folder);
    // Two layers to open: the expected of the query, then the optional that is empty when a folder
    // has no environment.
    EXPECT_TRUE(own && *own && (**own).id == "ev_b");
    // rq_a has fl_x as its folder_id and is still not listed, since the folder is of wk_b.
    auto listed = list_http_requests_in_folder(db, "fl_x");
    EXPECT_TRUE(listed && listed->empty());
    // The copy is made before the delete, while the folder and ev_b are still there. Had it picked
    // up records by folder id alone, it would have copied rq_a, and the request count below would
    // be 2.
    auto copied = duplicate_folder(db, folder, kMain);
    EXPECT_TRUE(copied) << copied.error().message();
    auto deleted = delete_folder(db, folder, kMain);
    EXPECT_TRUE(deleted) << deleted.error().message();
    return {};
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(ours_rows(), 5);
  EXPECT_EQ(count("http_requests"), 1);
  // ev_b went with the deleted folder, so the one row left is the environment made for the copied
  // folder.
  EXPECT_EQ(count("environments WHERE workspace_id = 'wk_b' AND parent_model = 'folder'"), 1) << "the copy's";
}

// The write check agrees with the readers: once another workspace stores a folder that our
// records already named, each of them is written again as it was (the folder stays missing to
// it), and a copy lies beside its original; a record newly put under that folder is refused,
// before anything of it is written.
TEST_F(Batch, ARecordThatAlreadyNamedALaterFolderOfAnotherWorkspaceIsWrittenAgain) {
  for (const char* id : {"wk_a", "wk_b"}) seed(make<Workspace>([&](Workspace& r) { r.id = id; }));
  HttpRequest request = request_in("wk_a", "ours");
  request.id = "rq_a";
  request.folder_id = "fl_x";
  const Folder child = make<Folder>([](Folder& r) {
    r.id = "fl_a";
    r.workspace_id = "wk_a";
    r.folder_id = "fl_x";
  });
  const GrpcRequest grpc = make<GrpcRequest>([](GrpcRequest& r) {
    r.id = "gr_a";
    r.workspace_id = "wk_a";
    r.folder_id = "fl_x";
  });
  const WebsocketRequest websocket = make<WebsocketRequest>([](WebsocketRequest& r) {
    r.id = "wr_a";
    r.workspace_id = "wk_a";
    r.folder_id = "fl_x";
  });
  const Environment environment = make<Environment>([](Environment& r) {
    r.id = "ev_a";
    r.workspace_id = "wk_a";
    r.parent_model = "folder";
    r.parent_id = "fl_x";
  });
  // Must run before fl_x is stored. Once the folder is in wk_b these records would count as newly
  // put there and be refused.
  ASSERT_TRUE(tx([&](ClientDb& db) {
    return batch_upsert(db, {}, {environment}, {child}, {request}, {grpc}, {websocket}, kMain);
  }));
  seed(make<Folder>([](Folder& r) {
    r.id = "fl_x";
    r.workspace_id = "wk_b";
  }));
  // Environments are counted apart because they name the folder in parent_id, the other four kinds
  // in folder_id.
  const auto ours_under_x = [&] {
    std::int64_t total = count("environments WHERE workspace_id = 'wk_a' AND parent_id = 'fl_x'");
    for (const char* table : {"folders", "http_requests", "grpc_requests", "websocket_requests"}) {
      total += count(std::string(table) + " WHERE workspace_id = 'wk_a' AND folder_id = 'fl_x'");
    }
    return total;
  };
  ASSERT_EQ(ours_under_x(), 5);

  using Write = std::function<std::expected<void, ModelError>(ClientDb&)>;
  // Drops the value of a result and keeps its error, so that calls returning different record
  // types all fit the one Write signature.
  const auto done = [](auto result) -> std::expected<void, ModelError> {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  };
  // Takes the record by value and keeps its id, so the write updates the stored row and the
  // original stays as it was for later cases.
  const auto renamed = [](auto record) {
    record.name = "saved again";
    return record;
  };
  struct Case {
    const char* name;
    Write write;
    int under_x;  // our rows naming fl_x afterwards
  };
  // The counts are a running total, so the order of the cases matters. Saving again leaves 5; the
  // copies of the request, the gRPC request and the folder raise it to 6, 7 and 8. The
  // environment's copy keeps it at 8: two folders, two HTTP requests, two gRPC requests, one
  // WebSocket request and one environment.
  const std::vector<Case> taken = {
      {"a request saved again", [&](ClientDb& db) { return done(db.upsert(renamed(request), kMain)); }, 5},
      {"a gRPC request saved again", [&](ClientDb& db) { return done(db.upsert(renamed(grpc), kMain)); }, 5},
      {"a WebSocket request saved again", [&](ClientDb& db) { return done(db.upsert(renamed(websocket), kMain)); }, 5},
      {"a folder saved again", [&](ClientDb& db) { return done(db.upsert(renamed(child), kMain)); }, 5},
      {"an environment saved again", [&](ClientDb& db) { return done(upsert_environment(db, renamed(environment), kMain)); }, 5},
      {"the batch again", [&](ClientDb& db) {
         return done(batch_upsert(db, {}, {environment}, {child}, {request}, {grpc}, {websocket}, kMain));
       }, 5},
      {"a request duplicated", [&](ClientDb& db) { return done(duplicate_http_request(db, request, kMain)); }, 6},
      {"a gRPC request duplicated", [&](ClientDb& db) { return done(duplicate_grpc_request(db, grpc, kMain)); }, 7},
      {"a folder duplicated", [&](ClientDb& db) { return done(duplicate_folder(db, child, kMain)); }, 8},
      // A folder keeps one environment: the copy replaces its original.
      {"an environment duplicated", [&](ClientDb& db) {
         return done(duplicate_environment(db, environment, kMain));
       }, 8},
  };
  for (const Case& c : taken) {
    SCOPED_TRACE(c.name);
    auto written = tx(c.write);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(ours_under_x(), c.under_x);
  }

  // Without an id the record is a new one. It has no stored row that already names fl_x, which is
  // what let the same content through above.
  const auto moved = [](auto record) {
    record.id.clear();
    return record;
  };
  HttpRequest elsewhere = request_in("wk_a", "elsewhere");
  elsewhere.id = "rq_elsewhere";
  seed(elsewhere);
  // Changed after the seed, so the stored row has no folder and the write would be a move into
  // fl_x. Having a row is not enough to be let through: the row must already name that folder.
  elsewhere.folder_id = "fl_x";
  Folder top = child;
  top.id = "fl_top";
  // The same set-up for a folder: stored at the top level, then pointed at fl_x in memory only.
  top.folder_id.reset();
  seed(top);
  top.folder_id = "fl_x";
  const std::vector<Case> refused = {
      {"a new request", [&](ClientDb& db) { return done(db.upsert(moved(request), kMain)); }, 0},
      {"a new environment", [&](ClientDb& db) { return done(upsert_environment(db, moved(environment), kMain)); }, 0},
      {"a request moved there", [&](ClientDb& db) { return done(db.upsert(elsewhere, kMain)); }, 0},
      {"a folder moved there", [&](ClientDb& db) { return done(db.upsert(top, kMain)); }, 0},
      {"a batch with a new request", [&](ClientDb& db) {
         return done(batch_upsert(db, {}, {}, {}, {moved(request)}, {}, {}, kMain));
       }, 0},
  };
  // Taken after the seeds and the accepted writes, so any difference at the end would come from
  // the refused ones.
  const auto before = ours_under_x();
  const auto journalled = count("model_changes");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto written = tx(c.write);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ModelError::generic_error("Folder fl_x is not in the workspace wk_a"));
  }
  EXPECT_EQ(ours_under_x(), before);
  EXPECT_EQ(count("model_changes"), journalled);
  // The copy made in the accepted cases took the place of ev_a. The environment that ours_under_x
  // still counts has another id.
  EXPECT_EQ(count("environments WHERE id = 'ev_a'"), 0);

  // A refusal writes nothing, so a transaction may go on past it (a sync storing what it can).
  auto past = tx([&](ClientDb& db) -> std::expected<void, ModelError> {
    // The outer result fails when the check itself cannot be done; the inner optional holds the
    // refusal, if there is one. It gives the same error as the upsert would, without trying the
    // write.
    auto refusal = db.placement_refusal(elsewhere);
    if (!refusal) return std::unexpected(std::move(refusal.error()));
    EXPECT_TRUE(*refusal && **refusal == ModelError::generic_error("Folder fl_x is not in the workspace wk_a"));
    // The refused upsert does not spoil the transaction: the next write succeeds, the lambda
    // returns success, and tx keeps that write.
    EXPECT_FALSE(db.upsert(elsewhere, kMain));
    return done(db.upsert(renamed(request), kMain));
  });
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ(count("http_requests WHERE id = 'rq_elsewhere' AND folder_id IS NULL"), 1);
}

// ---- the example workspace ----

template <class T>
void expect_ids(const std::vector<T>& records, std::string_view prefix, std::size_t count) {
  // Not fatal, so a wrong count still lets the ids be checked.
  EXPECT_EQ(records.size(), count) << prefix;
  for (const T& record : records) {
    EXPECT_TRUE(record.id.starts_with(std::string(prefix) + "_")) << record.id;
  }
}

TEST_F(Batch, TheExampleHasItsRecordsUnderFreshIdsWithNoPlaceholderLeft) {
  // Read before seeding, to serve as the lower bound for the creation times checked below.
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
  // Returns a reference into seeded. An unknown name is reported as a failure and answered with
  // the first request, so that there is something to refer to and the test can run on.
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
  // References inside text values must follow the fresh ids too: the folder's token contains the
  // id that the Log in request was given in this seeding. The URL parameter further down is
  // checked the same way against List users.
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
  // Walks the four kinds that the example fills; its gRPC and WebSocket lists are empty.
  auto collect = [](const BatchUpsertResult& r, auto&& each) {
    for (const auto& x : r.workspaces) each(x.id);
    for (const auto& x : r.environments) each(x.id);
    for (const auto& x : r.folders) each(x.id);
    for (const auto& x : r.http_requests) each(x.id);
  };
  collect(*first, [&](const std::string& id) { first_ids.insert(id); });
  // 1 workspace, 2 environments, 4 folders and 9 requests make 16. The set drops duplicates, so
  // the full count also shows that no id is used twice within one example.
  EXPECT_EQ(first_ids.size(), 16u);
  const std::string second_text = codec::to_json_text(*second);
  for (const std::string& id : first_ids) {
    // Searching the whole text of the second result also catches an id of the first left inside a
    // token or a URL parameter, which comparing the id fields would miss.
    EXPECT_EQ(second_text.find(id), std::string::npos) << id;
  }
  EXPECT_EQ(count("workspaces"), 2);
  // Twice the 9 requests of one example: the second seeding adds rows and overwrites none.
  EXPECT_EQ(count("http_requests"), 18);
}

}  // namespace
}  // namespace quib::models
