// Rows of the stored records against an in-memory SQLite table laid out like the real one: what
// a stored record's columns hold, what a changed column reads as, and which rows fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quib/models/function_ref.hpp"
#include "quib/models/row.hpp"
#include "record_checks.hpp"

namespace quib::models {

// The creation and update times the record tests give their samples.
inline const DateTime kCreated{2024, 5, 1, 12, 30, 5, 0};
inline const DateTime kUpdated{2024, 5, 2, 8, 0, 1, 120'000'000};

// Column/value pairs as a row holds them, each value in its storage class.
using StoredForms = std::vector<std::pair<std::string_view, database::Value>>;

// Table set-up is not what a row test checks: a failing step throws and fails the test.
template <class V>
V must(std::expected<V, database::Error> result) {
  if (!result) throw std::runtime_error(result.error().text);
  if constexpr (!std::is_void_v<V>) return std::move(*result);
}

inline std::string sql_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A value as a failure trace shows it, its storage class visible.
inline std::string describe(const database::Value& value) {
  switch (value.index()) {
    case 0: return "NULL";
    case 1: return std::to_string(std::get<std::int64_t>(value));
    case 2: return std::to_string(std::get<double>(value)) + " (real)";
    case 3: return "'" + std::get<std::string>(value) + "'";
    default: {
      std::string hex = "x'";
      for (const std::uint8_t byte : std::get<std::vector<std::uint8_t>>(value)) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
      }
      return hex + "'";
    }
  }
}

// Some stored records (plugin key values, import resources) have no id column.
template <class T>
inline constexpr bool kHasId = requires(const T& record) { record.id; };

// `model` comes from the column default and `id` is the key, as in the real tables; the other
// columns are typeless, so every value keeps the storage class it was bound with. The part
// that does not depend on the record type is compiled once, not for every record.
class RowTable {
 public:
  RowTable(std::string_view tag, const codec::Schema& schema, bool has_id)
      : db_(must(database::Connection::open(":memory:"))) {
    std::string sql =
        "CREATE TABLE records (model TEXT NOT NULL DEFAULT '" + std::string(tag) + "'";
    if (has_id) sql += ", id TEXT NOT NULL PRIMARY KEY";
    for (const auto& name : column_names(schema)) {
      if (name != "model" && name != "id") sql += ", " + sql_name(name);
    }
    must(db_.execute(sql + ")"));
  }

  // In every row.
  void set(std::string_view column, const database::Value& value) {
    auto statement = must(db_.prepare("UPDATE records SET " + sql_name(column) + " = ?"));
    must(statement.bind(1, value));
    must(statement.step());
  }

  // In the row with `id` only.
  void set_where(std::string_view id, std::string_view column, const database::Value& value) {
    auto statement =
        must(db_.prepare("UPDATE records SET " + sql_name(column) + " = ? WHERE id = ?"));
    must(statement.bind(1, value));
    must(statement.bind(2, std::string(id)));
    must(statement.step());
  }

  // The column's value in the only row.
  database::Value raw(std::string_view column) {
    database::Value value;
    only_row("SELECT " + sql_name(column) + " FROM records",
             [&value](const database::Row& row) { value = row.value(0); });
    return value;
  }

 protected:
  void insert_columns(const ColumnValues& values) {
    std::string names;
    std::string marks;
    for (const auto& [name, value] : values) {
      names += (names.empty() ? "" : ", ") + sql_name(name);
      marks += marks.empty() ? "?" : ", ?";
    }
    auto statement =
        must(db_.prepare("INSERT INTO records (" + names + ") VALUES (" + marks + ")"));
    int index = 1;
    for (const auto& [name, value] : values) must(statement.bind(index++, value));
    must(statement.step());
  }

  // A check meant for one row must not pass on another one.
  void only_row(const std::string& sql, FunctionRef<void(const database::Row&)> read_row) {
    auto statement = must(db_.prepare(sql));
    if (!must(statement.step())) throw std::runtime_error("no row");
    read_row(statement.row());
    if (must(statement.step())) throw std::runtime_error("more than one row");
  }

  // Every row in insertion order.
  void each_row(FunctionRef<void(const database::Row&)> read_row) {
    auto statement = must(db_.prepare("SELECT * FROM records ORDER BY rowid"));
    while (must(statement.step())) read_row(statement.row());
  }

 private:
  database::Connection db_;
};

template <class T>
class Table : public RowTable {
 public:
  explicit Table(std::string_view tag) : RowTable(tag, codec::schema_of<T>(), kHasId<T>) {}

  void insert(const T& record) {
    ColumnValues values = insert_values(record).value();
    if constexpr (kHasId<T>) values.emplace_back("id", record.id);
    insert_columns(values);
  }

  // The only row, read from `columns` alone.
  std::expected<T, ModelError> read(const std::string& columns = "*") {
    std::optional<std::expected<T, ModelError>> found;
    only_row("SELECT " + columns + " FROM records",
             [&found](const database::Row& row) { found.emplace(from_row<T>(row)); });
    return std::move(*found);
  }

  // Every row in insertion order, each read on its own.
  std::vector<std::expected<T, ModelError>> read_all() {
    std::vector<std::expected<T, ModelError>> rows;
    each_row([&rows](const database::Row& row) { rows.push_back(from_row<T>(row)); });
    return rows;
  }
};

// `record` stored with its model left to the column default: the model column gives `tag`, each
// column in `forms` holds its value, and the row reads back as `record`.
template <class T>
void expect_stored(std::string_view tag, const T& record, const StoredForms& forms) {
  Table<T> table(tag);
  T written = record;
  written.model.clear();  // never written: the column default gives it
  table.insert(written);
  EXPECT_EQ(table.raw("model"), database::Value{std::string(tag)});
  for (const auto& [column, value] : forms) EXPECT_EQ(table.raw(column), value) << column;
  auto read = table.read();
  ASSERT_TRUE(read) << read.error().message();
  expect_same(*read, record);
}

// One column of a stored sample set to `value`. `expect` turns the sample into the record the
// row must read as; without it the row must fail with a SqlError whose payload holds `error`.
template <class T>
struct ColumnCase {
  std::string_view column;
  database::Value value;
  void (*expect)(T&) = nullptr;
  std::string_view error = {};
};

template <class T>
void check_column(std::string_view tag, const T& sample, const ColumnCase<T>& c) {
  SCOPED_TRACE(::testing::Message() << c.column << " = " << describe(c.value));
  Table<T> table(tag);
  table.insert(sample);
  table.set(c.column, c.value);
  auto read = table.read();
  if (c.expect == nullptr) {
    ASSERT_FALSE(read) << "the row read: " << codec::to_json_text(*read);
    EXPECT_EQ(read.error().kind(), ModelErrorKind::SqlError);
    EXPECT_NE(read.error().payload().find(c.error), std::string::npos) << read.error().payload();
    return;
  }
  ASSERT_TRUE(read) << read.error().message();
  T expected = sample;
  c.expect(expected);
  expect_same(*read, expected);
}

// Each case in a table of its own.
template <class T>
void check_columns(std::string_view tag, const T& sample, const std::vector<ColumnCase<T>>& cases) {
  for (const auto& c : cases) check_column(tag, sample, c);
}

// A row selected without one of the record's columns fails, naming the first one missing.
template <class T>
void expect_missing_column(std::string_view tag, const T& sample, const std::string& columns,
                           std::string_view missing) {
  Table<T> table(tag);
  table.insert(sample);
  auto read = table.read(columns);
  ASSERT_FALSE(read) << "the row read: " << codec::to_json_text(*read);
  EXPECT_EQ(read.error().kind(), ModelErrorKind::SqlError);
  EXPECT_EQ(read.error().payload(), "Invalid column name: " + std::string(missing));
}

}  // namespace quib::models
