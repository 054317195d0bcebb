// A real db.sqlite in a temporary directory and builders of importer records, for the planner
// and commit tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quib/import/commit.hpp"
#include "quib/import/planner.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::import::test_support {

// Supplies importer records and a database for tests that plan and commit imports. The builders
// fill in the members that matter for an import and leave the rest at their defaults; records
// share a default workspace id, so a delivery fits together without naming it. The fixture opens
// new databases for every test, and its helpers run the planner, the commit and plain reads on the
// same query manager. Helpers that write setup data drain the change channel, so changes() reports
// what came after them.
inline models::Workspace workspace(std::string id, std::string name) {
  models::Workspace w;
  w.id = std::move(id);
  w.name = std::move(name);
  return w;
}
inline models::Folder folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt,
                             std::string ws = "i_ws") {
  models::Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.folder_id = std::move(parent);
  f.workspace_id = std::move(ws);
  return f;
}
inline models::HttpRequest http(std::string id, std::string name, std::string url,
                                std::optional<std::string> parent = std::nullopt, std::string ws = "i_ws") {
  models::HttpRequest r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.url = std::move(url);
  r.folder_id = std::move(parent);
  r.workspace_id = std::move(ws);
  return r;
}
// parent_model has no default because it decides the environment's role: "workspace" for a base
// environment, "folder" for one that belongs to the folder given as parent.
inline models::Environment environment(std::string id, std::string name, std::string parent_model,
                                       std::optional<std::string> parent = std::nullopt, std::string ws = "i_ws") {
  models::Environment e;
  e.model = "environment";
  e.id = std::move(id);
  e.name = std::move(name);
  e.parent_model = std::move(parent_model);
  e.parent_id = std::move(parent);
  e.workspace_id = std::move(ws);
  return e;
}

class ImportDbTest : public ::testing::Test {
 protected:
  // ASSERT is used so that a failed step ends the setup before later steps use its result.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quib-import-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters, so it needs the string's own buffer,
    // and pattern holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto opened = models::init(root_ / "db.sqlite", root_ / "blobs.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    dbs_.emplace(std::move(*opened));
    // Drops whatever opening the databases announced, so tests start with an empty channel.
    dbs_->change_rx->drain();
  }
  void TearDown() override {
    // Closes the databases before their directory is removed.
    dbs_.reset();
    std::filesystem::remove_all(root_);
  }

  models::QueryManager& qm() { return dbs_->query_manager; }

  template <class T>
  T seed(T record) {
    // Stores the record in its own transaction and returns the stored version, which can differ
    // from the one passed in. The drain afterwards keeps setup out of changes().
    auto stored = qm().with_tx([&](models::ClientDb& db) { return db.upsert(record, models::UpdateSourceImport{}); });
    EXPECT_TRUE(stored) << stored.error().message();
    dbs_->change_rx->drain();
    return *stored;
  }

  // The planner and the commit of one input.
  ImportPlan plan(const BatchUpsertResult& resources, const ImportDestination& destination,
                  std::optional<ImportOrigin> origin = std::nullopt, std::optional<SourceKeys> keys = std::nullopt,
                  const std::string& importer = "@quib/importer-test") {
    auto planned = plan_import(qm(), importer, destination, resources, keys, origin);
    EXPECT_TRUE(planned) << planned.error().message();
    // GoogleTest allows ASSERT only in functions returning void, so a failure is recorded by
    // EXPECT and an empty plan is returned.
    return planned ? std::move(*planned) : ImportPlan{};
  }
  // Takes the plan by value, so a test can commit a copy and keep its own.
  BatchUpsertResult commit(ImportPlan plan) {
    auto committed = commit_import(qm(), std::move(plan));
    EXPECT_TRUE(committed) << committed.error().message();
    return committed ? std::move(*committed) : BatchUpsertResult{};
  }

  // Opens a connection for this one call and returns the result of work by value, so callers must
  // not return references into the connection.
  template <class Read>
  auto read(Read&& work) {
    auto db = qm().connect();
    EXPECT_TRUE(db);
    return work(*db);
  }

  // Payloads sent on the change channel since the last drain, in order.
  std::vector<models::ModelPayload> changes() { return dbs_->change_rx->drain(); }

  std::filesystem::path root_;
  // Optional because the databases can be opened only in SetUp and must be closed early in
  // TearDown.
  std::optional<models::Databases> dbs_;
};

}  // namespace quib::import::test_support
