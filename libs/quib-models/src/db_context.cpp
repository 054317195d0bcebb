// Statement text and running for the generic table operations.
#include "quib/models/db_context.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <limits>

namespace quib::models::db_detail {
namespace {

using database::CachedStatement;
using database::Connection;
using database::Statement;
using database::Value;

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string select_text(const TableBinding& binding, std::string_view where_column) {
  std::string sql = "SELECT * FROM " + quote_name(binding.table());
  if (!where_column.empty()) sql += " WHERE " + quote_name(where_column) + " = ?";
  return sql;
}

// Every statement comes from the connection's cache. SQLite takes a double-quoted name that
// matches no column for a string literal, so a list or delete by a column the table lacks would
// quietly match the rows holding that very text; such a column is refused when the text is
// first prepared instead. (Turning the literal reading off per connection would expire every
// statement of the connection, those in use included.)
std::expected<CachedStatement, database::Error> prepare(Connection& connection,
                                                        std::string_view text,
                                                        std::string_view table = {},
                                                        std::string_view column = {}) {
  if (!column.empty() && !connection.is_cached(text)) {
    const std::string t(table);
    const std::string c(column);
    auto column_exists = [&] {
      return sqlite3_table_column_metadata(connection.handle(), nullptr, t.c_str(), c.c_str(),
                                           nullptr, nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    // The lookup reads this connection's cached schema, which is stale when another connection
    // changed the file since (the migrations run on the write connection): a statement reading
    // the schema table brings it up to date before the column is refused.
    if (!column_exists() && (!connection.execute("SELECT 1 FROM sqlite_schema LIMIT 1") ||
                             !column_exists())) {
      return std::unexpected(database::Error::sql("SQL logic error: no such column: " + c));
    }
  }
  return connection.cached(text);
}

ModelError sql(database::Error error) { return ModelError::sql_error(std::move(error.text)); }

std::expected<void, ModelError> bind_all(Statement& statement, const std::vector<Value>& values) {
  int index = 1;
  for (const Value& value : values) {
    if (auto bound = statement.bind(index++, value); !bound) {
      return std::unexpected(sql(std::move(bound.error())));
    }
  }
  return {};
}

}  // namespace

std::string not_found_text(std::string_view table, std::string_view column, std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return "table \"" + std::string(table) + "\" " + std::string(column) + " == " + quoted;
}

std::expected<bool, ModelError> lookup(Connection& connection, const TableBinding& binding,
                                       std::string_view column, std::string_view value,
                                       const RowReader& read) {
  // Qualified, so that a column the table lacks fails to prepare instead of SQLite reading the
  // quoted name as a string literal.
  auto statement = prepare(connection, "SELECT * FROM " + quote_name(binding.table()) +
                                           " WHERE " + quote_name(binding.table()) + "." +
                                           quote_name(column) + " = ?");
  if (!statement) {
    // The text is fixed per table and column: failing here means the schema and the program
    // disagree, which is not an answer about the row.
    return std::unexpected(
        ModelError::database(std::string(kPrepareFaultText) + ": " + statement.error().text));
  }
  if (auto bound = bind_all(**statement, {std::string(value)}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto step = (*statement)->step();
  if (!step) return std::unexpected(sql(std::move(step.error())));
  if (!*step) return false;
  if (auto s = read((*statement)->row()); !s) return std::unexpected(std::move(s.error()));
  return true;
}

std::expected<void, ModelError> select_rows(
    Connection& connection, const TableBinding& binding,
    std::optional<std::pair<std::string_view, std::string_view>> filter,
    std::optional<std::uint64_t> limit,
    const std::function<std::expected<void, ModelError>(Statement&)>& collect) {
  std::string text = select_text(binding, filter ? filter->first : std::string_view());
  text += " ORDER BY " + quote_name(binding.order_column) + (binding.ascending ? " ASC" : " DESC");
  if (limit) text += " LIMIT ?";
  auto statement = prepare(connection, text, binding.table(),
                           filter ? filter->first : std::string_view());
  if (!statement) return std::unexpected(sql(std::move(statement.error())));
  std::vector<Value> values;
  if (filter) values.emplace_back(std::string(filter->second));
  if (limit) {
    // Checked as the value is bound, after the prepare, so no row is read.
    if (*limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(ModelError::sql_error("limit " + std::to_string(*limit) +
                                                   " is out of range for a 64-bit integer"));
    }
    values.emplace_back(static_cast<std::int64_t>(*limit));
  }
  if (auto bound = bind_all(**statement, values); !bound) return bound;
  return collect(**statement);
}

std::expected<bool, ModelError> upsert_row(Connection& connection, const TableBinding& binding,
                                           const std::string& id, const ColumnValues& values,
                                           const RowReader& read) {
  const std::string table = quote_name(binding.table());
  const std::string id_column = quote_name(binding.id_column);
  std::string columns = id_column;
  std::string marks = "?";
  std::vector<Value> bound{id};
  for (const auto& [column, value] : values) {
    if (!binding.writes(column)) continue;
    columns += ", " + quote_name(column);
    marks += ", ?";
    bound.push_back(value);
  }
  std::string updates;
  for (const std::string_view column : binding.update_columns) {
    if (!updates.empty()) updates += ", ";
    updates += quote_name(column) + " = excluded." + quote_name(column);
  }
  const std::string text = "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks +
                           ") ON CONFLICT (" + id_column + ") DO UPDATE SET " + updates +
                           " RETURNING *";

  // `created` comes from whether the id was stored, read under the same write lock as the
  // write. (Comparing last_insert_rowid() with the row's rowid calls an update a create
  // whenever this connection last inserted that very rowid.)
  const bool own_transaction = sqlite3_get_autocommit(connection.handle()) != 0;
  if (auto begun = connection.execute(own_transaction ? "BEGIN IMMEDIATE" : "SAVEPOINT quib_upsert");
      !begun) {
    return std::unexpected(sql(std::move(begun.error())));
  }
  const auto finish = [&](bool keep) {
    if (keep) return connection.execute(own_transaction ? "COMMIT" : "RELEASE quib_upsert");
    return connection.execute(own_transaction ? "ROLLBACK"
                                              : "ROLLBACK TO quib_upsert; RELEASE quib_upsert");
  };

  // The row is read while the statement is live; the statement ends before COMMIT/RELEASE.
  std::optional<ModelError> read_failure;
  auto created = [&]() -> std::expected<bool, ModelError> {
    auto existing = prepare(connection, "SELECT 1 FROM " + table + " WHERE " + id_column + " = ?");
    if (!existing) return std::unexpected(sql(std::move(existing.error())));
    if (auto b = bind_all(**existing, {id}); !b) return std::unexpected(std::move(b.error()));
    auto existed = (*existing)->step();
    if (!existed) return std::unexpected(sql(std::move(existed.error())));

    auto statement = prepare(connection, text);
    if (!statement) return std::unexpected(sql(std::move(statement.error())));
    if (auto b = bind_all(**statement, bound); !b) return std::unexpected(std::move(b.error()));
    auto step = (*statement)->step();
    if (!step) return std::unexpected(sql(std::move(step.error())));
    if (!*step) return std::unexpected(ModelError::sql_error("Query returned no rows"));
    if (auto s = read((*statement)->row()); !s) read_failure = std::move(s.error());
    return !*existed;
  }();

  // A row the reader rejects is still written, as the write itself succeeded; a caller's
  // transaction undoes it if it rolls back on the error.
  if (auto finished = finish(created.has_value()); !finished && created) {
    return std::unexpected(sql(std::move(finished.error())));
  }
  if (!created) return created;
  if (read_failure) return std::unexpected(std::move(*read_failure));
  return created;
}

std::expected<std::uint64_t, ModelError> delete_rows(Connection& connection,
                                                     const TableBinding& binding,
                                                     std::string_view column,
                                                     std::string_view value) {
  auto statement = prepare(connection,
                           "DELETE FROM " + quote_name(binding.table()) + " WHERE " +
                               quote_name(column) + " = ?",
                           binding.table(), column);
  if (!statement) return std::unexpected(sql(std::move(statement.error())));
  if (auto b = bind_all(**statement, {std::string(value)}); !b) {
    return std::unexpected(std::move(b.error()));
  }
  if (auto step = (*statement)->step(); !step) {
    return std::unexpected(sql(std::move(step.error())));
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(connection.handle()));
}

}  // namespace quib::models::db_detail
