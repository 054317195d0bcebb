// Row mapping of the stored records, derived from each record's field table: one column per
// stored field, named by the field's column (the snake_case of its JSON key), read by name.
//
// Reading a row: a missing column or a value of the wrong storage class fails the row; a JSON
// column whose text does not read keeps the field's default. Writing a row: the column/value
// pairs of every stored field, `created_at` and `updated_at` first, `model` and `id` left out
// (the table's default gives the model; the record store decides the id).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "quib/codec/codec.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/models/error.hpp"

namespace quib::models {

using ColumnValues = std::vector<std::pair<std::string, database::Value>>;

// The column name of a field.
std::string column_name(const codec::FieldDesc& field);
// The stored columns of a record's table, in field order.
std::vector<std::string> column_names(const codec::Schema& schema);

std::expected<void, ModelError> read_row(const database::Row& row, const codec::Schema& schema,
                                         void* record);
ColumnValues insert_values(const codec::Schema& schema, const void* record);

// A record may derive members from its stored ones once a row is read:
// `void finish_row(T&)`, found by argument-dependent lookup.
template <class T>
concept FinishesRow = requires(T& t) { finish_row(t); };

template <codec::Record T>
std::expected<T, ModelError> from_row(const database::Row& row) {
  T record{};
  if (auto s = read_row(row, codec::schema_of<T>(), &record); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if constexpr (FinishesRow<T>) finish_row(record);
  return record;
}

template <codec::Record T>
ColumnValues insert_values(const T& record) {
  return insert_values(codec::schema_of<T>(), &record);
}

}  // namespace quib::models
