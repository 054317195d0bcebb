// A freshly initialised db.sqlite and blobs.sqlite in a temporary directory, with the start-up
// settings write already drained and its journal row removed (ids start from 1 again), so every test starts from an
// empty journal and an empty change channel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quib/models/init.hpp"

namespace quib::models::test_support {

class JournalTest : public ::testing::Test {
 public:
  using Rows = std::vector<std::vector<database::Value>>;

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quib_journal_" + std::to_string(std::random_device{}()));
    auto databases = init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    databases_.emplace(std::move(*databases));
    std::filesystem::create_directories(responses());
    changes().drain();
    exec("DELETE FROM model_changes");
    exec("DELETE FROM sqlite_sequence WHERE name = 'model_changes'");  // ids from 1 again
  }
  void TearDown() override {
    databases_.reset();
    std::filesystem::remove_all(dir_);
  }

 protected:
  QueryManager& query_manager() { return databases_->query_manager; }
  BlobManager& blobs() { return databases_->blob_manager; }
  // The data directory's `responses` folder, where body files may be removed.
  std::filesystem::path responses() const { return dir_ / "responses"; }
  ChangeQueue& changes() { return *databases_->change_rx; }

  template <class Work>
  auto tx(Work&& work) {
    return query_manager().with_tx(std::forward<Work>(work));
  }

 public:
  // Raw SQL on the write connection, outside any write transaction.
  void exec(const std::string& sql) {
    auto connection = query_manager().write_pool().get();
    ASSERT_TRUE(connection);
    auto done = connection->get().execute(sql);
    ASSERT_TRUE(done) << done.error().text;
  }

  // Every row of a query, read on a read-pool connection (committed data only).
  Rows rows(const std::string& sql) {
    Rows out;
    auto connection = query_manager().read_pool().get();
    EXPECT_TRUE(connection);
    if (!connection) return out;
    auto statement = connection->get().prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return out;
    while (true) {
      auto step = statement->step();
      EXPECT_TRUE(step) << sql;
      if (!step || !*step) break;
      std::vector<database::Value> row;
      for (int i = 0; i < statement->row().column_count(); ++i) {
        row.push_back(statement->row().value(i));
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  std::int64_t count(const std::string& table) {
    return std::get<std::int64_t>(rows("SELECT COUNT(*) FROM " + table).at(0).at(0));
  }
  std::string text(const std::string& sql) {
    return std::get<std::string>(rows(sql).at(0).at(0));
  }

 protected:
  std::filesystem::path dir_;
  std::optional<Databases> databases_;
};

inline Folder folder(const std::string& workspace_id, std::string name) {
  Folder f;
  f.workspace_id = workspace_id;
  f.name = std::move(name);
  return f;
}

}  // namespace quib::models::test_support
