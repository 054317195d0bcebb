// Row mapping of the stored records, derived from each record's field table: one column per
// stored field, named by the field's column (the snake_case of its JSON key), read by name.
//
// Reading a row: a missing column or a value of the wrong storage class fails the row; a JSON
// column whose text does not read keeps the field's default. Writing a row: the column/value
// pairs of every stored field, `created_at` and `updated_at` first, `model` and `id` left out
// (the table's default gives the model; the record store decides the id). A JSON column nested
// deeper than the text reader reads fails the write (JsonError), since it would read back as
// the default and the next write would keep that loss.
#pragma once

#include <cstddef>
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

// A schema's columns, worked out once per schema and kept for the program's life.
struct SchemaColumns {
  std::vector<std::string> names;    // per field of the schema; empty for one not stored
  std::vector<std::size_t> written;  // the fields insert_values writes, in its order
};
const SchemaColumns& schema_columns(const codec::Schema& schema);

// Where each stored field of a schema sits among a result's columns. Looking names up per row
// is most of the cost of reading rows, so the positions are found once and kept while the
// result's column names stay the same.
class ColumnMap {
 public:
  // Fits the map to the row's columns; only compares names when they are those it last saw.
  void fit(const database::Row& row, const codec::Schema& schema);
  // read_row over a map fitted to this row's statement.
  [[nodiscard]] std::expected<void, ModelError> read(const database::Row& row, void* record) const;

 private:
  const codec::Schema* schema_ = nullptr;
  const SchemaColumns* columns_ = nullptr;
  std::vector<std::string> seen_;  // the result's column names
  std::vector<int> index_;         // per field; -1 when stored but missing
};

[[nodiscard]] std::expected<void, ModelError> read_row(const database::Row& row,
                                                       const codec::Schema& schema, void* record);
// The value written to the column of `schema.fields[field]`.
[[nodiscard]] std::expected<database::Value, ModelError> column_value(const codec::Schema& schema,
                                                                      std::size_t field,
                                                                      const void* record);
[[nodiscard]] std::expected<ColumnValues, ModelError> insert_values(const codec::Schema& schema,
                                                                    const void* record);

// A record may derive members from its stored ones once a row is read:
// `void finish_row(T&)`, found by argument-dependent lookup.
template <class T>
concept FinishesRow = requires(T& t) { finish_row(t); };

// Reads the row into a record that starts as T{}; the record is left part-read on failure.
template <codec::Record T>
[[nodiscard]] std::expected<void, ModelError> read_row_into(const database::Row& row, T& record) {
  if (auto s = read_row(row, codec::schema_of<T>(), &record); !s) return s;
  if constexpr (FinishesRow<T>) finish_row(record);
  return {};
}

template <codec::Record T>
[[nodiscard]] std::expected<T, ModelError> from_row(const database::Row& row) {
  T record{};
  if (auto s = read_row_into(row, record); !s) return std::unexpected(std::move(s.error()));
  return record;
}

// from_row over a map already fitted to the row's statement.
template <codec::Record T>
[[nodiscard]] std::expected<T, ModelError> from_row(const database::Row& row,
                                                    const ColumnMap& map) {
  T record{};
  if (auto s = map.read(row, &record); !s) return std::unexpected(std::move(s.error()));
  if constexpr (FinishesRow<T>) finish_row(record);
  return record;
}

template <codec::Record T>
[[nodiscard]] std::expected<ColumnValues, ModelError> insert_values(const T& record) {
  return insert_values(codec::schema_of<T>(), &record);
}

}  // namespace quib::models
