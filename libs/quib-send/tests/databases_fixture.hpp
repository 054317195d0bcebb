// A freshly initialised db.sqlite and blobs.sqlite in a temporary directory, with the start-up
// writes drained, so each test starts from an empty journal and change channel. Seeds records
// and reads rows back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"

namespace quib::send::test_support {

class DatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quib_send_" + std::to_string(std::random_device{}()));
    auto databases = models::init(db_path(), dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    databases_.emplace(std::move(*databases));
    drain();
  }
  void TearDown() override {
    databases_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path db_path() const { return dir_ / "db.sqlite"; }
  models::QueryManager& query_manager() { return databases_->query_manager; }
  models::BlobManager& blobs() { return databases_->blob_manager; }
  models::ChangeQueue& changes() { return *databases_->change_rx; }

  // Forgets the queued payloads and the journal rows written so far.
  void drain() {
    changes().drain();
    exec("DELETE FROM model_changes");
  }

  // Stores the record as it is (import keeps its times) and forgets the write.
  template <class T>
  T seed(T record) {
    auto stored = query_manager().with_tx(
        [&](models::ClientDb& db) { return db.upsert(record, models::UpdateSourceImport{}); });
    EXPECT_TRUE(stored) << stored.error().message();
    drain();
    return stored ? std::move(*stored) : record;
  }

  // A response of a new request in a new workspace, not stored yet.
  models::HttpResponse response_of_new_request() {
    models::Workspace workspace;
    workspace.name = "Home";
    workspace = seed(workspace);
    models::HttpRequest request;
    request.workspace_id = workspace.id;
    request = seed(request);
    models::HttpResponse response;
    response.workspace_id = workspace.id;
    response.request_id = request.id;
    return response;
  }

  void exec(const std::string& sql) {
    auto connection = query_manager().write_pool().get();
    ASSERT_TRUE(connection);
    auto done = connection->get().execute(sql);
    ASSERT_TRUE(done) << done.error().text;
  }

  std::int64_t count(const std::string& table) {
    auto connection = query_manager().read_pool().get();
    EXPECT_TRUE(connection);
    if (!connection) return -1;
    auto statement = connection->get().prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(statement && statement->step());
    return statement->row().int64(0);
  }

  std::filesystem::path dir_;
  std::optional<models::Databases> databases_;
};

}  // namespace quib::send::test_support
