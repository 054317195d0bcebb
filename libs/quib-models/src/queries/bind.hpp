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

}  // namespace quib::models::queries
