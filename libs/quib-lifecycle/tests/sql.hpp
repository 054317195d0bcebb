// SQL run straight on a test's databases: a statement on a write connection, and the first
// column of a query's first row on a read connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quib/changes/journal.hpp"
#include "quib/models/init.hpp"

namespace quib::lifecycle::test_sql {

inline void exec(models::QueryManager& queries, const std::string& sql) {
  auto connection = queries.write_pool().get();
  ASSERT_TRUE(connection);
  auto done = connection->get().execute(sql);
  ASSERT_TRUE(done) << done.error().text;
}

inline std::string text(models::QueryManager& queries, const std::string& sql) {
  auto connection = queries.read_pool().get();
  EXPECT_TRUE(connection);
  if (!connection) return {};
  auto statement = connection->get().prepare(sql);
  const bool row = statement && statement->step();
  EXPECT_TRUE(row) << sql;
  return row ? std::string(statement->row().text(0)) : std::string();
}

// The journal's clock `age` ago, as SQL: a `clock_ms` for a row that old.
inline std::string journal_clock_ago(std::chrono::milliseconds age) {
  return "((SELECT offset_ms FROM journal_clock) + " + std::to_string((changes::boot_clock_now() - age).count()) + ")";
}

}  // namespace quib::lifecycle::test_sql
