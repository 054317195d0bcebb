// Statement text and running for the generic table operations.
#include "quib/models/db_context.hpp"

#include <sqlite3.h>

#include "quib/codec/column.hpp"

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace quib::models::db_detail {
namespace {

using database::CachedStatement;
using database::Connection;
using database::Statement;
using database::StatementKey;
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

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

// What an upsert binds after the id: record fields in order, of which the two timestamps are
// bound from the stamped times instead.
struct UpsertFields {
  std::vector<std::size_t> fields;
  std::size_t created_at = kNoSlot;  // slot in fields
  std::size_t updated_at = kNoSlot;
};

// The statements of an upsert. `insert` adds the row unless the id is stored, `upsert`
// overwrites the stored one; both bind the same values. `stored` reads the row back by id,
// `inserted` by the rowid of the row just inserted, which spares the search of the id's index.
// (A RETURNING clause would read it in the same step, but SQLite pays for it with a temporary
// table per execution, which costs more than the lookup.)
struct UpsertTexts {
  StatementKey insert;
  StatementKey upsert;
  StatementKey stored;
  StatementKey inserted;
  UpsertFields fields;
};

// The fixed statement texts of one binding, built once: building them was a good part of each
// operation's cost. Keyed, so that the connection's cache does not hash the texts on every use.
struct BindingTexts {
  std::string table;      // quoted
  std::string id_column;  // quoted
  StatementKey list;      // the whole table in its order
  StatementKey list_limit;
  StatementKey lookup_id;
  // The upsert depends on the record's field table too, so it is built on first use.
  std::once_flag upsert_once;
  const codec::Schema* upsert_schema = nullptr;
  UpsertTexts upsert;
};

std::string order_text(const TableBinding& binding) {
  return " ORDER BY " + quote_name(binding.order_column) + (binding.ascending ? " ASC" : " DESC");
}

std::string lookup_text(const TableBinding& binding, std::string_view column) {
  // Qualified, so that a column the table lacks fails to prepare instead of SQLite reading the
  // quoted name as a string literal.
  return "SELECT * FROM " + quote_name(binding.table()) + " WHERE " +
         quote_name(binding.table()) + "." + quote_name(column) + " = ?";
}

// Null for a binding that is not one of table_bindings().
BindingTexts* texts_of(const TableBinding& binding) {
  static const std::unique_ptr<BindingTexts[]> all = [] {
    const auto bindings = table_bindings();
    auto texts = std::make_unique<BindingTexts[]>(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      const TableBinding& b = bindings[i];
      BindingTexts& t = texts[i];
      t.table = quote_name(b.table());
      t.id_column = quote_name(b.id_column);
      const std::string list = select_text(b, {}) + order_text(b);
      t.list = StatementKey(list);
      t.list_limit = StatementKey(list + " LIMIT ?");
      t.lookup_id = StatementKey(lookup_text(b, b.id_column));
    }
    return texts;
  }();
  const auto bindings = table_bindings();
  if (&binding < bindings.data() || &binding >= bindings.data() + bindings.size()) return nullptr;
  return &all[static_cast<std::size_t>(&binding - bindings.data())];
}

// `INSERT ... ON CONFLICT (id) DO NOTHING`, the same with `DO UPDATE SET ...`, and the fields
// both bind after the id: those of insert_values that the binding writes. `by_id` is the lookup
// by id, shared with the binding's own lookups so that a connection prepares it once.
UpsertTexts build_upsert(const TableBinding& binding, const codec::Schema& schema,
                         const StatementKey& by_id) {
  const SchemaColumns& columns = schema_columns(schema);
  const std::string id_column = quote_name(binding.id_column);
  std::string names = id_column;
  std::string marks = "?";
  UpsertFields bound;
  for (const std::size_t i : columns.written) {
    const std::string& name = columns.names[i];
    if (!binding.writes(name)) continue;
    names += ", " + quote_name(name);
    marks += ", ?";
    // The columns of the records' created_at/updated_at members, as row.hpp maps them.
    if (name == "created_at") bound.created_at = bound.fields.size();
    if (name == "updated_at") bound.updated_at = bound.fields.size();
    bound.fields.push_back(i);
  }
  std::string updates;
  for (const std::string_view column : binding.update_columns) {
    if (!updates.empty()) updates += ", ";
    updates += quote_name(column) + " = excluded." + quote_name(column);
  }
  const std::string insert = "INSERT INTO " + quote_name(binding.table()) + " (" + names +
                             ") VALUES (" + marks + ") ON CONFLICT (" + id_column + ") DO ";
  return {StatementKey(insert + "NOTHING"), StatementKey(insert + "UPDATE SET " + updates),
          by_id, StatementKey("SELECT * FROM " + quote_name(binding.table()) + " WHERE rowid = ?"),
          std::move(bound)};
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

std::expected<CachedStatement, database::Error> prepare(Connection& connection,
                                                        const StatementKey& key) {
  return connection.cached(key);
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
  const BindingTexts* texts = column == binding.id_column ? texts_of(binding) : nullptr;
  auto statement = texts ? prepare(connection, texts->lookup_id)
                         : prepare(connection, lookup_text(binding, column));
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
  const BindingTexts* texts = filter ? nullptr : texts_of(binding);
  auto statement = [&] {
    if (texts) return prepare(connection, limit ? texts->list_limit : texts->list);
    std::string text =
        select_text(binding, filter ? filter->first : std::string_view()) + order_text(binding);
    if (limit) text += " LIMIT ?";
    return prepare(connection, text, binding.table(), filter ? filter->first : std::string_view());
  }();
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
                                           const std::string& id, const codec::Schema& schema,
                                           const void* record, const UpsertStamps& stamps,
                                           const RowReader& read) {
  BindingTexts* texts = texts_of(binding);
  if (texts) {
    std::call_once(texts->upsert_once, [&] {
      texts->upsert = build_upsert(binding, schema, texts->lookup_id);
      texts->upsert_schema = &schema;
    });
  }
  std::optional<UpsertTexts> built;
  if (!texts || texts->upsert_schema != &schema) {
    built = build_upsert(binding, schema, StatementKey(lookup_text(binding, binding.id_column)));
  }
  const UpsertTexts& statements = built ? *built : texts->upsert;
  const UpsertFields& bound = statements.fields;

  // `created` is whether the plain insert added the row: with the write lock held from that
  // insert on, the row it found stored cannot go before the overwrite, nor either row before
  // it is read back. (Comparing last_insert_rowid() with the row's rowid would call an update a
  // create whenever this connection last inserted that very rowid.)
  // Inside a caller's transaction the write lock is already held, so the two statements need no
  // savepoint of their own: the insert that finds the id changes nothing, and a write that
  // fails takes back its own changes (the tables have no triggers and abort on conflicts).
  const bool own_transaction = sqlite3_get_autocommit(connection.handle()) != 0;
  if (own_transaction) {
    if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) {
      return std::unexpected(sql(std::move(begun.error())));
    }
  }
  const auto finish = [&](bool keep) -> std::expected<void, database::Error> {
    if (!own_transaction) return {};
    return connection.execute(keep ? "COMMIT" : "ROLLBACK");
  };

  // Bound without SQLite's copies, so declared before the statements: they are reset, when
  // they go back to the cache, before the values go.
  std::vector<Value> values;
  values.reserve(bound.fields.size());
  for (std::size_t slot = 0; slot < bound.fields.size(); ++slot) {
    const codec::DateTime* stamp = slot == bound.created_at   ? stamps.created_at
                                   : slot == bound.updated_at ? stamps.updated_at
                                                              : nullptr;
    auto value = stamp ? Value(codec::date_time_column(*stamp))
                       : column_value(schema, bound.fields[slot], record);
    if (!value) {
      static_cast<void>(finish(false));
      return std::unexpected(std::move(value.error()));
    }
    values.push_back(std::move(*value));
  }

  // Gives whether the statement wrote the row.
  const auto write = [&](const StatementKey& key) -> std::expected<bool, ModelError> {
    auto statement = prepare(connection, key);
    if (!statement) return std::unexpected(sql(std::move(statement.error())));
    if (auto b = (**statement).bind_unowned_text(1, id); !b) {
      return std::unexpected(sql(std::move(b.error())));
    }
    for (std::size_t slot = 0; slot < values.size(); ++slot) {
      if (auto b = (**statement).bind_unowned(static_cast<int>(slot) + 2, values[slot]); !b) {
        return std::unexpected(sql(std::move(b.error())));
      }
    }
    if (auto step = (*statement)->step(); !step) {
      return std::unexpected(sql(std::move(step.error())));
    }
    return sqlite3_changes64(connection.handle()) > 0;
  };
  // The row is read while its statement is live; the statements end before COMMIT.
  std::optional<ModelError> read_failure;
  auto created = [&]() -> std::expected<bool, ModelError> {
    auto inserted = write(statements.insert);
    if (!inserted) return inserted;
    if (!*inserted) {
      auto overwritten = write(statements.upsert);
      if (!overwritten) return overwritten;
    }
    auto stored = prepare(connection, *inserted ? statements.inserted : statements.stored);
    if (!stored) return std::unexpected(sql(std::move(stored.error())));
    auto b = *inserted ? (**stored).bind(1, Value(sqlite3_last_insert_rowid(connection.handle())))
                       : (**stored).bind_unowned_text(1, id);
    if (!b) return std::unexpected(sql(std::move(b.error())));
    auto step = (*stored)->step();
    if (!step) return std::unexpected(sql(std::move(step.error())));
    if (!*step) return std::unexpected(ModelError::sql_error("Query returned no rows"));
    if (auto s = read((*stored)->row()); !s) read_failure = std::move(s.error());
    return *inserted;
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
