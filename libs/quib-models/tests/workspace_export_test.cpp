// The export document: its exact text, and its collection from a real database.
#include <gtest/gtest.h>

#include "query_fixture.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/workspace_export.hpp"

namespace quib::models {
namespace {

using test_support::at;

// The workspace's name carries escaped quotes and the characters [ { , : }, so a writer that
// indented by punctuation without noticing strings would break the layout here. The text also pins
// that empty lists and maps stay on one line, that a zero sortPriority keeps its ".0", and that a
// folder's settings are enabled/value records where a workspace's are plain values.
constexpr std::string_view kGolden = R"({
  "quibVersion": "2026.9.1",
  "quibSchema": 4,
  "timestamp": "2026-03-04T05:06:07.120",
  "resources": {
    "workspaces": [
      {
        "model": "workspace",
        "id": "wk_1",
        "createdAt": "2024-01-01T00:00:01",
        "updatedAt": "2024-01-01T00:00:02",
        "authentication": {},
        "authenticationType": null,
        "description": "",
        "headers": [],
        "name": "Api \"v2\" [{,:}]",
        "encryptionKeyChallenge": null,
        "settingValidateCertificates": true,
        "settingFollowRedirects": true,
        "settingRequestTimeout": 0,
        "settingRequestMessageSize": 67108864,
        "settingDnsOverrides": [],
        "settingSendCookies": true,
        "settingStoreCookies": true,
        "settingHttpVersion": "auto"
      }
    ],
    "environments": [],
    "folders": [
      {
        "model": "folder",
        "id": "fl_1",
        "createdAt": "1970-01-01T00:00:00",
        "updatedAt": "1970-01-01T00:00:00",
        "workspaceId": "wk_1",
        "folderId": null,
        "authentication": {},
        "authenticationType": null,
        "description": "",
        "headers": [],
        "name": "Users",
        "sortPriority": 0.0,
        "settingSendCookies": {
          "enabled": false,
          "value": true
        },
        "settingStoreCookies": {
          "enabled": false,
          "value": true
        },
        "settingValidateCertificates": {
          "enabled": false,
          "value": true
        },
        "settingFollowRedirects": {
          "enabled": false,
          "value": true
        },
        "settingRequestTimeout": {
          "enabled": false,
          "value": 0
        },
        "settingRequestMessageSize": {
          "enabled": false,
          "value": 67108864
        },
        "settingHttpVersion": {
          "enabled": false,
          "value": "auto"
        }
      }
    ],
    "httpRequests": [],
    "grpcRequests": [],
    "websocketRequests": []
  }
})";

TEST(WorkspaceExportDocument, IsWrittenInItsExactLayout) {
  WorkspaceExport document;
  document.quib_version = "2026.9.1";
  // The last field counts nanoseconds: 120'000'000 is written as ".120", three digits and not
  // nine.
  document.timestamp = {2026, 3, 4, 5, 6, 7, 120'000'000};
  Workspace workspace;
  workspace.id = "wk_1";
  workspace.name = "Api \"v2\" [{,:}]";
  // at(1) and at(2) appear in the text as seconds 01 and 02 of 2024-01-01. The folder gets no
  // times, so it shows the 1970 default.
  workspace.created_at = at(1);
  workspace.updated_at = at(2);
  document.resources.workspaces.push_back(workspace);
  Folder folder;
  folder.id = "fl_1";
  folder.workspace_id = "wk_1";
  folder.name = "Users";
  document.resources.folders.push_back(folder);
  EXPECT_EQ(write_workspace_export(document), kGolden);

  // The document reads back as what was written.
  auto read = codec::from_json_text<WorkspaceExport>(kGolden);
  ASSERT_TRUE(read) << read.error().message();
  // The test sets no quib_schema, so the 4 in the text comes from the member's default, and this
  // comparison covers it along with the nested records.
  EXPECT_EQ(*read, document);
  // With zero nanoseconds the fraction is dropped altogether. Emptied resources still write their
  // six lists as [], so a reader finds each key even when there is nothing to export.
  document.timestamp = {2026, 3, 4, 5, 6, 7, 0};
  document.resources = {};
  EXPECT_EQ(write_workspace_export(document),
            "{\n  \"quibVersion\": \"2026.9.1\",\n  \"quibSchema\": 4,\n  \"timestamp\": \"2026-03-04T05:06:07\",\n"
            "  \"resources\": {\n    \"workspaces\": [],\n    \"environments\": [],\n    \"folders\": [],\n"
            "    \"httpRequests\": [],\n    \"grpcRequests\": [],\n    \"websocketRequests\": []\n  }\n}");
}

class WorkspaceExportCollection : public test_support::QueryTest {};

TEST_F(WorkspaceExportCollection, TakesEachWorkspaceOnceWithItsPublicEnvironments) {
  // Stores one workspace with a public and a private environment, a folder, and two requests
  // inside that folder. Ids are built from the workspace's id, so an expected list shows which
  // workspace a record came from.
  const auto seed_workspace = [&](const std::string& id, int second) {
    Workspace w;
    w.id = id;
    w.name = id;
    w.created_at = at(second);
    store(w);
    for (const bool is_public : {true, false}) {
      Environment e;
      e.id = id + (is_public ? "_public" : "_private");
      e.workspace_id = id;
      e.parent_model = "environment";
      e.is_public = is_public;
      e.created_at = at(second);
      store(e);
    }
    Folder f;
    f.id = id + "_folder";
    f.workspace_id = id;
    f.created_at = at(second);
    store(f);
    for (int i = 0; i < 2; ++i) {
      HttpRequest r;
      r.id = id + "_rq" + std::to_string(i);
      r.workspace_id = id;
      r.folder_id = f.id;  // deep or not, requests are listed by workspace
      // The second request is one second newer than the first, which fixes their order in the
      // listing: for wk_b, rq0 is at 10 and rq1 at 11.
      r.created_at = at(second + i);
      store(r);
    }
  };
  seed_workspace("wk_a", 1);
  seed_workspace("wk_b", 10);
  auto db = reader();
  // wk_b is asked for twice but must contribute its records once. The final false leaves private
  // environments out.
  auto document = collect_workspace_export(db, "1.0", {"wk_b", "wk_a", "wk_b"}, false);
  ASSERT_TRUE(document) << document.error().message();
  // Reduces any of the record lists to its ids in order, so the comparisons below check order and
  // duplicates as well as presence.
  const auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(document->resources.workspaces), (std::vector<std::string>{"wk_b", "wk_a"}));
  EXPECT_EQ(ids(document->resources.environments), (std::vector<std::string>{"wk_b_public", "wk_a_public"}));
  // Within a workspace the newer request comes first, so rq1 precedes rq0, while the two
  // workspaces' requests stay in separate runs.
  EXPECT_EQ(ids(document->resources.http_requests),
            (std::vector<std::string>{"wk_b_rq1", "wk_b_rq0", "wk_a_rq1", "wk_a_rq0"}));
  EXPECT_EQ(document->quib_schema, 4);

  auto with_private = collect_workspace_export(db, "1.0", {"wk_a"}, true);
  ASSERT_TRUE(with_private);
  EXPECT_EQ(with_private->resources.environments.size(), 2u);
  // One unknown id fails the whole collection, even though wk_a beside it exists; no partial
  // document is given.
  auto missing = collect_workspace_export(db, "1.0", {"wk_a", "wk_none"}, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Model not found: ")) << missing.error().message();
  // An empty list of ids means no workspaces, not all of them, and is not an error.
  auto empty = collect_workspace_export(db, "1.0", {}, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->resources, WorkspaceExportResources{});
}

TEST(WorkspaceExportData, ReadsThroughAPooledConnectionAndGivesTheText) {
  // The random suffix keeps runs that share the temporary directory from meeting each other's
  // databases.
  const auto dir = std::filesystem::temp_directory_path() / ("quib_export_" + std::to_string(std::random_device{}()));
  {
    // The databases live in an inner block so that they are destroyed before remove_all deletes
    // the directory holding their files.
    auto dbs = init(dir / "db.sqlite", dir / "blobs.sqlite");
    ASSERT_TRUE(dbs) << dbs.error().message();
    Workspace w;
    w.id = "wk_x";
    w.name = "X";
    ASSERT_TRUE(dbs->query_manager.with_tx([&](ClientDb& db) { return db.upsert(w, UpdateSourceImport{}); }));
    auto text = export_data(dbs->query_manager, "9.9", {"wk_x"}, false);
    ASSERT_TRUE(text) << text.error().message();
    // The test supplies no timestamp, so only the text before that line and the closing brace are
    // compared.
    EXPECT_TRUE(text->starts_with("{\n  \"quibVersion\": \"9.9\",\n  \"quibSchema\": 4,\n"));
    EXPECT_TRUE(text->ends_with("\n}"));
    auto missing = export_data(dbs->query_manager, "9.9", {"wk_gone"}, false);
    ASSERT_FALSE(missing);
    // The connection went back without a transaction left open: the next export runs.
    EXPECT_TRUE(export_data(dbs->query_manager, "9.9", {"wk_x"}, false));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quib::models
