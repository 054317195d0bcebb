// Binding of a query module's parameters, ?1 onwards, stopping at the first refusal.
#pragma once

#include <expected>
#include <initializer_list>

#include "quib/database/sqlite.hpp"
#include "quib/models/error.hpp"

namespace quib::models::queries {

[[nodiscard]] inline std::expected<void, ModelError> bind_all(
    database::Statement& statement, std::initializer_list<database::Value> values) {
  int index = 1;
  for (const database::Value& value : values) {
    if (auto bound = statement.bind(index++, value); !bound) {
      return std::unexpected(ModelError::sql_error(std::move(bound.error().text)));
    }
  }
  return {};
}

// The statement of `key` from the connection's cache with `values` bound, ready to step.
[[nodiscard]] inline std::expected<database::CachedStatement, ModelError> bound_statement(
    database::Connection& connection, const database::StatementKey& key,
    std::initializer_list<database::Value> values) {
  auto statement = connection.cached(key);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  if (auto done = bind_all(**statement, values); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(*statement);
}

// Runs a statement that yields no rows.
[[nodiscard]] inline std::expected<void, ModelError> run_statement(
    database::Connection& connection, const database::StatementKey& key,
    std::initializer_list<database::Value> values) {
  auto statement = bound_statement(connection, key, values);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto step = (*statement)->step(); !step) {
    return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  }
  return {};
}

}  // namespace quib::models::queries
