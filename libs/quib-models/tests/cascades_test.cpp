// Deleting containers: what each cascade journals and in which order, the workspace's bulk
// deletes, and the stored bodies that go only after the commit and only inside `responses`.
#include <gtest/gtest.h>

#include <fstream>

#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/send_history.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;
using Cascades = test_support::StoreTest;

TEST_F(Cascades, ARequestJournalsItsResponsesNewestFirstThenItself) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  // Created in the order 1, 3, 2, so the journal order 3, 2, 1 can be neither the insertion order
  // nor its reverse.
  for (int n : {1, 3, 2}) response(request, n);

  auto deleted = tx([&](ClientDb& db) { return delete_http_request(db, request, kMain); });
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(journal(), (std::vector<std::string>{"rs_3 delete", "rs_2 delete", "rs_1 delete",
                                                 request.id + " delete"}));
  const auto sent = changes().drain();
  ASSERT_EQ(sent.size(), 4u);
  // The source given to the request's delete also marks the payloads of the responses that went
  // with it.
  for (const auto& payload : sent) EXPECT_EQ(payload.update_source, kMain);
  // Rows only: the bodies wait for the start-up clean-up of orphans.
  EXPECT_TRUE(std::filesystem::exists(body_file("rs_1")));
  EXPECT_EQ(chunks("rs_1.request"), 1u);
}

TEST_F(Cascades, AFolderGoesContentsFirstSubtreesAfterEnvironmentsItselfLast) {
  const Workspace ws = workspace();
  Folder outer = seed(make<Folder>([&](Folder& r) {
    r.created_at = at(1);
    r.workspace_id = ws.id;
    r.name = "Outer";
  }));
  Folder inner = seed(make<Folder>([&](Folder& r) {
    r.created_at = at(2);
    r.workspace_id = ws.id;
    r.folder_id = outer.id;
    r.name = "Inner";
  }));
  HttpRequest outer_request = http_request(ws.id, "A", outer.id);
  HttpRequest inner_request = http_request(ws.id, "B", inner.id);
  response(inner_request, 1);
  // Found by parent_id alone, whatever its parent_model says.
  Environment environment = seed(make<Environment>([&](Environment& r) {
    r.workspace_id = ws.id;
    r.name = "Env";
    r.parent_model = "workspace_of_sorts";
    r.parent_id = outer.id;
  }));
  // This environment has no parent_id, so the folder's cascade must pass it by; the journal
  // compared below has no entry for it.
  seed(make<Environment>([&](Environment& r) {
    r.workspace_id = ws.id;
    r.name = "Global";
    r.parent_model = "workspace";
  }));

  auto deleted = tx([&](ClientDb& db) { return delete_folder(db, outer, kMain); });
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Contents come before their container at both levels: first Outer's own request and
  // environment, then the whole of Inner (its response, its request, itself), and Outer last.
  EXPECT_EQ(journal(),
            (std::vector<std::string>{outer_request.id + " delete", environment.id + " delete",
                                      "rs_1 delete", inner_request.id + " delete",
                                      inner.id + " delete", outer.id + " delete"}));
  EXPECT_EQ(count("folders"), 0);
  EXPECT_EQ(count("http_requests"), 0);
}

// Parents from imports or sync can loop; the cascade must end, and takes the whole loop.
TEST_F(Cascades, FoldersInACycleAreEachDeletedOnce) {
  const Workspace ws = workspace();
  // The ids are set by hand because the two folders name each other as parent, the first before
  // the second is stored.
  seed(make<Folder>([&](Folder& r) {
    r.id = "fl_a";
    r.workspace_id = ws.id;
    r.folder_id = "fl_b";
    r.name = "A";
  }));
  seed(make<Folder>([&](Folder& r) {
    r.id = "fl_b";
    r.workspace_id = ws.id;
    r.folder_id = "fl_a";
    r.name = "B";
  }));
  // The shortest loop: a folder that is its own parent.
  seed(make<Folder>([&](Folder& r) {
    r.id = "fl_self";
    r.workspace_id = ws.id;
    r.folder_id = "fl_self";
    r.name = "Self";
  }));
  // The request lies in fl_b, so a delete that starts at fl_a reaches it only by following the
  // loop.
  http_request(ws.id, "In B", "fl_b");

  auto pair = tx([&](ClientDb& db) { return delete_folder_by_id(db, "fl_a", kMain); });
  ASSERT_TRUE(pair) << pair.error().message();
  auto self = tx([&](ClientDb& db) { return delete_folder_by_id(db, "fl_self", kMain); });
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(count("folders"), 0);
  EXPECT_EQ(count("http_requests"), 0);
  // One entry each for fl_a, fl_b, the request and fl_self. A folder visited twice would add a
  // fifth.
  EXPECT_EQ(journal().size(), 4u);
}

TEST_F(Cascades, AMissingFolderIsNotFoundAndNothingChanges) {
  const Workspace ws = workspace();
  auto deleted = tx([&](ClientDb& db) { return delete_folder_by_id(db, "fl_none", kMain); });
  ASSERT_FALSE(deleted);
  // The error names the table and the id that was looked up.
  EXPECT_EQ(deleted.error(), ModelError::model_not_found(R"(table "folders" id == "fl_none")"));
  EXPECT_EQ(count("model_changes"), 0);
}

TEST_F(Cascades, AWorkspaceJournalsOnlyItselfAndRemovesBodiesAfterTheCommit) {
  const Workspace ws = workspace();
  Folder folder = seed(make<Folder>([&](Folder& r) {
    r.workspace_id = ws.id;
    r.name = "F";
  }));
  const HttpRequest request = http_request(ws.id, "R", folder.id);
  const HttpResponse kept_outside = response(request, 1);
  const HttpResponse removed = response(request, 2);
  // A body path may point anywhere; only files inside `responses` are ours to delete.
  const std::filesystem::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "not a body";
  HttpResponse moved = kept_outside;
  // The path starts inside `responses` and leaves it again through "..", so comparing the
  // beginning of the text is not enough; it has to be resolved first.
  moved.body_path = (responses() / ".." / "outside.txt").string();
  // The copy keeps its id, so this changes the path of the stored response rather than adding
  // another.
  seed(moved);
  // A second suffix shows that the clean-up takes all of the response's bodies, not just the
  // request body.
  put_chunks(removed.id + ".other");
  put_chunks(removed.id);  // the bare id is not one of the response's bodies
  seed(make<GrpcRequest>([&](GrpcRequest& r) { r.workspace_id = ws.id; }));
  seed(make<CookieJar>([&](CookieJar& r) { r.workspace_id = ws.id; }));
  // The id is fixed so that the plain INSERT below can refer to it.
  seed(make<ImportSource>([&](ImportSource& r) {
    r.id = "im_1";
    r.workspace_id = ws.id;
  }));
  exec(
      "INSERT INTO import_source_resources (import_source_id, source_key, model_type) "
      "VALUES ('im_1', 'k', 'http_request')");
  // Clears the journal so that the comparison below sees only what the delete writes.
  exec("DELETE FROM model_changes");

  auto deleted = tx([&](ClientDb& db) {
    // The result is held back until the checks have run: returning from the work is what leads to
    // the COMMIT.
    auto done = delete_workspace(db, ws, kMain, blobs(), responses());
    // Nothing on disk may change before COMMIT.
    EXPECT_TRUE(std::filesystem::exists(body_file(removed.id)));
    EXPECT_EQ(chunks(removed.id + ".request"), 1u);
    return done;
  });
  ASSERT_TRUE(deleted) << deleted.error().message();

  // Unlike a folder, a workspace gets a single entry for everything in it, so whoever reads the
  // journal must take that entry to cover the contents.
  EXPECT_EQ(journal(), (std::vector<std::string>{ws.id + " delete"}));
  EXPECT_EQ(changes().drain().size(), 1u);
  // The tables include rows that hang on the workspace only indirectly, such as
  // import_source_resources, which is tied to it through its import source.
  for (const char* table :
       {"folders", "http_requests", "http_responses", "grpc_requests", "cookie_jars",
        "environments", "import_sources", "import_source_resources", "workspaces"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(table), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(body_file(removed.id)));
  EXPECT_EQ(chunks(removed.id + ".request"), 0u);
  EXPECT_EQ(chunks(removed.id + ".other"), 0u);
  EXPECT_EQ(chunks(removed.id), 1u);
  EXPECT_TRUE(std::filesystem::exists(outside));
  // A path outside is logged and skipped; it does not turn the delete into an error.
  EXPECT_NE(log().find("not inside"), std::string::npos) << log();
}

TEST_F(Cascades, ARolledBackDeleteLeavesEveryBodyInPlace) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  const HttpResponse one = response(request, 1);
  const HttpResponse two = response(request, 2);

  // Both deletes succeed inside the transaction before the work gives up. The removal of bodies
  // they asked for must be dropped along with the rows' changes, since files cannot be rolled
  // back.
  auto failed = tx([&](ClientDb& db) -> std::expected<int, ModelError> {
    if (auto r = delete_http_response_with_body(db, one, kMain, blobs(), responses()); !r) {
      return std::unexpected(r.error());
    }
    if (auto w = delete_workspace(db, ws, kMain, blobs(), responses()); !w) {
      return std::unexpected(w.error());
    }
    return std::unexpected(ModelError::generic_error("changed my mind"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("http_responses"), 2);
  // Both the file and the stored chunks are checked, as they live outside the database that was
  // rolled back.
  for (const auto& id : {one.id, two.id}) {
    EXPECT_TRUE(std::filesystem::exists(body_file(id)));
    EXPECT_EQ(chunks(id + ".request"), 1u);
  }
}

TEST_F(Cascades, MissingBodyFilesAreLoggedAndTheWorkspaceStillGoes) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  const HttpResponse gone = response(request, 1);
  // Only the file is removed; the response's row and its chunks stay, so the clean-up still
  // expects to find it.
  std::filesystem::remove(body_file(gone.id));

  auto deleted =
      tx([&](ClientDb& db) { return delete_workspace(db, ws, kMain, blobs(), responses()); });
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The end of the message is the system's own text for a missing file.
  EXPECT_NE(log().find("warning quib_models::queries::workspaces Failed to delete response body "
                       "file " +
                       *gone.body_path + ": No such file or directory"),
            std::string::npos)
      << log();
  // The failure with the file must not stop the removal of the response's chunks.
  EXPECT_EQ(chunks(gone.id + ".request"), 0u);
}

}  // namespace
}  // namespace quib::models
