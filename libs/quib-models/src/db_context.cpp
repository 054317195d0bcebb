// Statement text and running for the generic table operations.
#include "quib/models/db_context.hpp"

#include "quib/codec/column.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quib::models {

ModelError model_error(database::Error error) {
  using database::ErrorKind;
  switch (error.kind) {
    case ErrorKind::SqlError: return ModelError::sql_error(std::move(error.text));
    case ErrorKind::SqlPoolError: return ModelError::sql_pool_error(std::move(error.text));
    case ErrorKind::Database: return ModelError::database(std::move(error.text));
    case ErrorKind::Io: return ModelError::io(std::move(error.text));
    case ErrorKind::JsonError: return ModelError::json_error(std::move(error.text));
    case ErrorKind::ModelNotFound: return ModelError::model_not_found(std::move(error.text));
    case ErrorKind::MigrationError: return ModelError::migration_error(std::move(error.text));
  }
  return ModelError::sql_error(std::move(error.text));
}

namespace db_detail {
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

std::string select_text(const RecordKind& kind, std::string_view where_column) {
  std::string sql = "SELECT * FROM " + quote_name(kind.table);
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

// The fixed statement texts of one kind, built once: building them was a good part of each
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
  // The plain inserts of 1 to kInsertRows rows, [rows - 1], made as they are first needed.
  std::mutex inserts_mutex;
  std::vector<StatementKey> inserts;
};

// Rows one insert statement writes at most: a timeline's entries go in one or two.
constexpr std::size_t kInsertRows = 32;

std::string order_text(const RecordKind& kind) {
  return " ORDER BY " + quote_name(kind.order_column) + (kind.ascending ? " ASC" : " DESC");
}

std::string lookup_text(const RecordKind& kind, std::string_view column) {
  // Qualified, so that a column the table lacks fails to prepare instead of SQLite reading the
  // quoted name as a string literal.
  return "SELECT * FROM " + quote_name(kind.table) + " WHERE " +
         quote_name(kind.table) + "." + quote_name(column) + " = ?";
}

// Null for a kind that is not one of record_kinds().
BindingTexts* texts_of(const RecordKind& kind) {
  const auto kinds = record_kinds();
  static const std::unique_ptr<BindingTexts[]> all = [&kinds] {
    auto texts = std::make_unique<BindingTexts[]>(kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const RecordKind& b = *kinds[i];
      BindingTexts& t = texts[i];
      t.table = quote_name(b.table);
      t.id_column = quote_name(b.id_column);
      const std::string list = select_text(b, {}) + order_text(b);
      t.list = StatementKey(list);
      t.list_limit = StatementKey(list + " LIMIT ?");
      t.lookup_id = StatementKey(lookup_text(b, b.id_column));
    }
    return texts;
  }();
  const auto found = std::ranges::find(kinds, &kind);
  return found == kinds.end() ? nullptr : &all[static_cast<std::size_t>(found - kinds.begin())];
}

// `INSERT ... ON CONFLICT (id) DO NOTHING`, the same with `DO UPDATE SET ...`, and the fields
// both bind after the id: those of insert_values that the binding writes. `by_id` is the lookup
// by id, shared with the binding's own lookups so that a connection prepares it once.
UpsertTexts build_upsert(const RecordKind& kind, const codec::Schema& schema,
                         const StatementKey& by_id) {
  const SchemaColumns& columns = schema_columns(schema);
  const std::string id_column = quote_name(kind.id_column);
  std::string names = id_column;
  std::string marks = "?";
  UpsertFields bound;
  for (const std::size_t i : columns.written) {
    const std::string& name = columns.names[i];
    if (!kind.writes(name)) continue;
    names += ", " + quote_name(name);
    marks += ", ?";
    // The columns of the records' created_at/updated_at members, as row.hpp maps them.
    if (name == "created_at") bound.created_at = bound.fields.size();
    if (name == "updated_at") bound.updated_at = bound.fields.size();
    bound.fields.push_back(i);
  }
  std::string updates;
  for (const std::string_view column : kind.update_columns) {
    if (!updates.empty()) updates += ", ";
    updates += quote_name(column) + " = excluded." + quote_name(column);
  }
  const std::string insert = "INSERT INTO " + quote_name(kind.table) + " (" + names +
                             ") VALUES (" + marks + ") ON CONFLICT (" + id_column + ") DO ";
  return {StatementKey(insert + "NOTHING"), StatementKey(insert + "UPDATE SET " + updates),
          by_id, StatementKey("SELECT * FROM " + quote_name(kind.table) + " WHERE rowid = ?"),
          std::move(bound)};
}

// `INSERT INTO table (id, fields...) VALUES (...), (...)` for `rows` rows, without a conflict
// clause: a stored id fails the statement, which then writes nothing.
std::string insert_text(const RecordKind& kind, const codec::Schema& schema,
                        const UpsertFields& bound, std::size_t rows) {
  const SchemaColumns& columns = schema_columns(schema);
  std::string names = quote_name(kind.id_column);
  for (const std::size_t i : bound.fields) names += ", " + quote_name(columns.names[i]);
  std::string row = "(?";
  for (std::size_t i = 0; i < bound.fields.size(); ++i) row += ", ?";
  row += ")";
  std::string text = "INSERT INTO " + quote_name(kind.table) + " (" + names + ") VALUES " + row;
  for (std::size_t i = 1; i < rows; ++i) text += ", " + row;
  return text;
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
    auto exists = connection.has_column(table, column);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) {
      return std::unexpected(
          database::Error::sql("SQL logic error: no such column: " + std::string(column)));
    }
  }
  return connection.cached(text);
}

std::expected<CachedStatement, database::Error> prepare(Connection& connection,
                                                        const StatementKey& key) {
  return connection.cached(key);
}

ModelError sql(database::Error error) { return model_error(std::move(error)); }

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

std::expected<bool, ModelError> lookup(Connection& connection, const RecordKind& kind,
                                       std::string_view column, std::string_view value,
                                       RowReader read) {
  const BindingTexts* texts = column == kind.id_column ? texts_of(kind) : nullptr;
  auto statement = texts ? prepare(connection, texts->lookup_id)
                         : prepare(connection, lookup_text(kind, column));
  if (!statement) {
    // The text is fixed per table and column: failing here means the schema and the program
    // disagree, which is not an answer about the row. (Appended piece by piece: g++ 12 warns
    // falsely on a chain of + over a literal at -O2.)
    std::string text(kPrepareFaultText);
    text.append(": ").append(statement.error().text);
    return std::unexpected(ModelError::database(std::move(text)));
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
    Connection& connection, const RecordKind& kind,
    std::optional<std::pair<std::string_view, std::string_view>> filter,
    std::optional<std::uint64_t> limit, RowsCollector collect) {
  const BindingTexts* texts = filter ? nullptr : texts_of(kind);
  auto statement = [&] {
    if (texts) return prepare(connection, limit ? texts->list_limit : texts->list);
    std::string text =
        select_text(kind, filter ? filter->first : std::string_view()) + order_text(kind);
    if (limit) text += " LIMIT ?";
    return prepare(connection, text, kind.table, filter ? filter->first : std::string_view());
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

std::expected<bool, ModelError> upsert_row(Connection& connection, const RecordKind& kind,
                                           const std::string& id, const codec::Schema& schema,
                                           const void* record, const UpsertStamps& stamps,
                                           RowReader read) {
  BindingTexts* texts = texts_of(kind);
  if (texts) {
    std::call_once(texts->upsert_once, [&] {
      texts->upsert = build_upsert(kind, schema, texts->lookup_id);
      texts->upsert_schema = &schema;
    });
  }
  std::optional<UpsertTexts> built;
  if (!texts || texts->upsert_schema != &schema) {
    built = build_upsert(kind, schema, StatementKey(lookup_text(kind, kind.id_column)));
  }
  const UpsertTexts& statements = built ? *built : texts->upsert;
  const UpsertFields& bound = statements.fields;

  // `created` is whether the plain insert added the row: with the caller's transaction holding
  // the write lock, the row it found stored cannot go before the overwrite, nor either row before
  // it is read back. (Comparing last_insert_rowid() with the row's rowid would call an update a
  // create whenever this connection last inserted that very rowid.) The two statements need no
  // savepoint of their own: the insert that finds the id changes nothing, and a write that fails
  // takes back its own changes (the tables have no triggers and abort on conflicts).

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
    if (!value) return std::unexpected(std::move(value.error()));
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
    return connection.changes() > 0;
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
    auto b = *inserted ? (**stored).bind(1, Value(connection.last_insert_rowid()))
                       : (**stored).bind_unowned_text(1, id);
    if (!b) return std::unexpected(sql(std::move(b.error())));
    auto step = (*stored)->step();
    if (!step) return std::unexpected(sql(std::move(step.error())));
    if (!*step) return std::unexpected(ModelError::sql_error("Query returned no rows"));
    if (auto s = read((*stored)->row()); !s) read_failure = std::move(s.error());
    return *inserted;
  }();

  // A row the reader rejects is still written, as the write itself succeeded; the caller's
  // transaction undoes it if it rolls back on the error.
  if (!created) return created;
  if (read_failure) return std::unexpected(std::move(*read_failure));
  return created;
}

std::expected<std::size_t, ModelError> insert_rows(Connection& connection, const RecordKind& kind,
                                                  const codec::Schema& schema,
                                                  std::span<const void* const> records,
                                                  std::span<const std::string* const> ids) {
  BindingTexts* texts = texts_of(kind);
  if (texts) {
    std::call_once(texts->upsert_once, [&] {
      texts->upsert = build_upsert(kind, schema, texts->lookup_id);
      texts->upsert_schema = &schema;
    });
  }
  const bool keyed = texts && texts->upsert_schema == &schema;
  std::optional<UpsertTexts> built;
  if (!keyed) built = build_upsert(kind, schema, StatementKey(lookup_text(kind, kind.id_column)));
  const UpsertFields& bound = keyed ? texts->upsert.fields : built->fields;

  std::size_t inserted = 0;
  while (inserted < records.size()) {
    const std::size_t rows = std::min(kInsertRows, records.size() - inserted);
    // Bound without SQLite's copies, so declared before the statement (see upsert_row).
    // A text or bytes member stored as it is binds itself: only the other columns are made here.
    std::vector<Value> values;
    values.reserve(rows * bound.fields.size());
    for (std::size_t r = inserted; r < inserted + rows; ++r) {
      for (const std::size_t field : bound.fields) {
        if (schema.fields[field].stored_text(records[r]) != nullptr ||
            schema.fields[field].stored_bytes(records[r]) != nullptr) {
          values.emplace_back();
          continue;
        }
        auto value = column_value(schema, field, records[r]);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
      }
    }
    auto statement = [&]() -> std::expected<CachedStatement, database::Error> {
      if (!keyed) return connection.cached(insert_text(kind, schema, bound, rows));
      std::unique_lock lock(texts->inserts_mutex);
      if (texts->inserts.empty()) {
        for (std::size_t n = 1; n <= kInsertRows; ++n) {
          texts->inserts.emplace_back(insert_text(kind, schema, bound, n));
        }
      }
      const StatementKey key = texts->inserts[rows - 1];
      lock.unlock();
      return connection.cached(key);
    }();
    if (!statement) return std::unexpected(sql(std::move(statement.error())));
    int index = 1;
    for (std::size_t r = 0; r < rows; ++r) {
      if (auto b = (**statement).bind_unowned_text(index++, *ids[inserted + r]); !b) {
        return std::unexpected(sql(std::move(b.error())));
      }
      for (std::size_t f = 0; f < bound.fields.size(); ++f) {
        const codec::FieldDesc& field = schema.fields[bound.fields[f]];
        const void* record = records[inserted + r];
        const std::string* text = field.stored_text(record);
        const std::vector<std::uint8_t>* bytes = field.stored_bytes(record);
        auto b = text != nullptr    ? (**statement).bind_unowned_text(index++, *text)
                 : bytes != nullptr ? (**statement).bind_unowned_blob(index++, *bytes)
                                    : (**statement).bind_unowned(index++, values[r * bound.fields.size() + f]);
        if (!b) return std::unexpected(sql(std::move(b.error())));
      }
    }
    if (auto step = (*statement)->step(); !step) {
      const int code = step.error().code;
      if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE) return inserted;
      return std::unexpected(sql(std::move(step.error())));
    }
    inserted += rows;
  }
  return inserted;
}

std::expected<std::uint64_t, ModelError> delete_rows(Connection& connection,
                                                     const RecordKind& kind,
                                                     std::string_view column,
                                                     std::string_view value) {
  auto statement = prepare(connection,
                           "DELETE FROM " + quote_name(kind.table) + " WHERE " +
                               quote_name(column) + " = ?",
                           kind.table, column);
  if (!statement) return std::unexpected(sql(std::move(statement.error())));
  if (auto b = bind_all(**statement, {std::string(value)}); !b) {
    return std::unexpected(std::move(b.error()));
  }
  if (auto step = (*statement)->step(); !step) {
    return std::unexpected(sql(std::move(step.error())));
  }
  return static_cast<std::uint64_t>(connection.changes());
}

}  // namespace db_detail
}  // namespace quib::models
