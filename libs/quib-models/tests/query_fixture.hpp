// A migrated db.sqlite in a fresh temporary directory behind a one-connection pool, for the
// query tests: seeds records, runs work in write transactions and reads rows back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quib/models/client_db.hpp"
#include "quib/models/migrate.hpp"

namespace quib::models::test_support {

inline const UpdateSource kWindow = UpdateSourceWindow{"main"};
// Keeps a record's own timestamps, so a test can fix the list order.
inline const UpdateSource kImport = UpdateSourceImport{};

inline DateTime at(int second) { return {2024, 1, 1, 0, 0, static_cast<std::uint8_t>(second), 0}; }

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quib_queries_" + std::to_string(std::random_device{}()));
    database::PoolOptions options;
    options.path = (dir_ / "db.sqlite").string();
    options.max_size = 1;
    options.min_idle = 1;
    options.setup = [](database::Connection& c) -> std::expected<void, database::Error> {
      if (auto ok = database::init_connection(c); !ok) return ok;
      if (auto ok = register_sql_functions(c); !ok) {
        return std::unexpected(database::Error::sql(ok.error().message()));
      }
      return {};
    };
    auto pool = database::DbPool::open(options);
    ASSERT_TRUE(pool) << pool.error().text;
    pool_.emplace(std::move(*pool));
    auto connection = pool_->get();
    ASSERT_TRUE(connection);
    auto migrated = run_migrations(connection->get());
    ASSERT_TRUE(migrated) << migrated.error().message();
  }
  void TearDown() override {
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }

  template <class Work>
  auto tx(Work&& work) {
    return with_tx(*pool_, changes_, std::forward<Work>(work));
  }

  // The read queries over a connection of their own (the pool's one; drop it before a tx).
  ClientDbReader reader() {
    auto connection = pool_->get();
    EXPECT_TRUE(connection);
    return ClientDbReader(std::move(*connection));
  }

  // Stores the record as it is, bypassing every rule of its kind, and forgets the payload.
  template <class T>
  T store(T record, const UpdateSource& source = kImport) {
    auto stored = tx([&](ClientDb& db) { return db.upsert(record, source); });
    EXPECT_TRUE(stored) << stored.error().message();
    changes_.drain();
    return stored ? std::move(*stored) : record;
  }

  Workspace workspace(std::string name = "Home") {
    Workspace w;
    w.name = std::move(name);
    return store(std::move(w));
  }

  Folder folder(const Workspace& ws, std::string name, std::optional<std::string> parent = {}) {
    Folder f;
    f.workspace_id = ws.id;
    f.name = std::move(name);
    f.folder_id = std::move(parent);
    return store(std::move(f));
  }

  std::int64_t count(const std::string& table) {
    auto connection = pool_->get();
    EXPECT_TRUE(connection);
    auto statement = connection->get().prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(statement && statement->step());
    return statement->row().int64(0);
  }

  void exec(const std::string& sql) {
    auto connection = pool_->get();
    ASSERT_TRUE(connection);
    auto done = connection->get().execute(sql);
    ASSERT_TRUE(done) << done.error().text;
  }

  std::filesystem::path dir_;
  std::optional<database::DbPool> pool_;
  ChangeQueue changes_;
};

}  // namespace quib::models::test_support
