// The generic table operations over one SQLite connection: lookups, whole-table and filtered
// lists, upsert and delete, for every record type with a table kind. Statements use quoted
// names and `?` placeholders; values are always bound. A context and its connection are used by
// one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quib/database/pool.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/database/transaction.hpp"
#include "quib/models/change.hpp"
#include "quib/models/error.hpp"
#include "quib/models/function_ref.hpp"
#include "quib/models/row.hpp"
#include "quib/models/table_binding.hpp"

namespace quib::models {

// The "Failed to prepare query" fault of the lookups comes as ModelError kind Database, which
// no table operation raises otherwise, so it is never taken for a missing record.
inline constexpr std::string_view kPrepareFaultText = "Failed to prepare query";

// The database layer's error as the models error of the same kind, payload unchanged.
ModelError model_error(database::Error error);

// A lookup that tells a row that is there but does not read from a missing one.
template <class T>
struct Found {
  std::optional<T> record;            // none: no row, or a damaged one
  std::optional<ModelError> damage;  // why the row that is there does not read
};

template <class T>
struct Upserted {
  T record;      // the row as stored after the write
  bool created;  // the id was not stored before the write
};

namespace db_detail {

// Both are borrowed for the call (see FunctionRef).
using RowReader = FunctionRef<std::expected<void, ModelError>(const database::Row&)>;
using RowsCollector = FunctionRef<std::expected<void, ModelError>(database::Statement&)>;

// `table "workspaces" id == "wk_1"`, the value quoted with backslash escapes.
std::string not_found_text(std::string_view table, std::string_view column, std::string_view value);

// One step of `SELECT * FROM table WHERE column = ?`: false when there is no row. A failure to
// prepare is the Database-kind fault; everything else is SqlError.
[[nodiscard]] std::expected<bool, ModelError> lookup(database::Connection& connection,
                                                     const RecordKind& kind,
                                                     std::string_view column,
                                                     std::string_view value, RowReader read);

// Every row of `SELECT * FROM table [WHERE column = ?] ORDER BY ... [LIMIT ?]`.
[[nodiscard]] std::expected<void, ModelError> select_rows(
    database::Connection& connection, const RecordKind& kind,
    std::optional<std::pair<std::string_view, std::string_view>> filter,
    std::optional<std::uint64_t> limit, RowsCollector collect);

// Times written to the `created_at`/`updated_at` columns in place of the record's own; null
// keeps the record's.
struct UpsertStamps {
  const codec::DateTime* created_at = nullptr;
  const codec::DateTime* updated_at = nullptr;
};

// Inserts or overwrites the row under `id` with the columns of `record` (of `schema`) that
// the kind writes; `read` sees the stored row. Gives `created`. Runs inside the caller's
// transaction, which must be open.
[[nodiscard]] std::expected<bool, ModelError> upsert_row(
    database::Connection& connection, const RecordKind& kind, const std::string& id,
    const codec::Schema& schema, const void* record, const UpsertStamps& stamps, RowReader read);

// Inserts `records` (of `schema`, each under the id `ids` gives it) as new rows, many to a
// statement, in order. Gives how many were inserted: all, or those before the first statement
// that met an id already stored (that statement writes nothing). Runs inside the caller's
// transaction, which must be open.
[[nodiscard]] std::expected<std::size_t, ModelError> insert_rows(
    database::Connection& connection, const RecordKind& kind, const codec::Schema& schema,
    std::span<const void* const> records, std::span<const std::string* const> ids);

[[nodiscard]] std::expected<std::uint64_t, ModelError> delete_rows(database::Connection& connection,
                                                                   const RecordKind& kind,
                                                                   std::string_view column,
                                                                   std::string_view value);

}  // namespace db_detail

class ClientDbReader;

class DbContext {
  // The reader lends the connection to the queries that run their own statements.
  friend class ClientDbReader;

 public:
  // Owns a checked-out connection and hands it back when dropped.
  explicit DbContext(database::PooledConnection connection) : handle_(std::move(connection)) {}
  // Borrows a connection; must not outlive it.
  explicit DbContext(database::Connection& connection) : handle_(&connection) {}

  // ModelNotFound with `table "{}" {} == {}` when no row matches; the first row wins.
  template <TableRecord T>
  [[nodiscard]] std::expected<T, ModelError> find_one(std::string_view column,
                                                      std::string_view value) {
    const RecordKind& kind = record_kind<T>();
    std::optional<T> found;
    auto step = db_detail::lookup(connection(), kind, column, value, reader(found));
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) {
      return std::unexpected(
          ModelError::model_not_found(db_detail::not_found_text(kind.table, column, value)));
    }
    return std::move(*found);
  }

  // None only when no row matches: a row that does not read, or any other failure, is an error,
  // so that a caller never takes a damaged record for a missing one (and overwrites it).
  template <TableRecord T>
  [[nodiscard]] std::expected<std::optional<T>, ModelError> find_optional(std::string_view column,
                                                                          std::string_view value) {
    std::optional<T> found;
    auto step = db_detail::lookup(connection(), record_kind<T>(), column, value, reader(found));
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) return std::optional<T>();
    return found;
  }

  // As find_optional, with a row that does not read given as `damage` rather than as the
  // lookup's failure; the statement's own failures are still errors.
  template <TableRecord T>
  [[nodiscard]] std::expected<Found<T>, ModelError> find_readable(std::string_view column,
                                                                  std::string_view value) {
    Found<T> found;
    const auto read = reader(found.record);
    auto step = db_detail::lookup(connection(), record_kind<T>(), column, value,
                                  [&](const database::Row& row) -> std::expected<void, ModelError> {
                                    if (auto s = read(row); !s) found.damage = std::move(s.error());
                                    return {};
                                  });
    if (!step) return std::unexpected(std::move(step.error()));
    return found;
  }

  // The whole table in its default order.
  template <TableRecord T>
  [[nodiscard]] std::expected<std::vector<T>, ModelError> find_all() {
    return list<T>(std::nullopt, std::nullopt);
  }

  // Rows whose `column` equals `value`, in the default order, at most `limit` of them.
  template <TableRecord T>
  [[nodiscard]] std::expected<std::vector<T>, ModelError> find_many(
      std::string_view column, std::string_view value, std::optional<std::uint64_t> limit = {}) {
    return list<T>(std::pair{column, value}, limit);
  }

  // Rows whose `column` equals `value`, in the default order, each handed to `visit(T&&)` as
  // it is read rather than gathered: one record is held at a time, for lists as long as the
  // history. The first row that does not read ends it with that error.
  template <TableRecord T, class Visit>
  [[nodiscard]] std::expected<void, ModelError> visit_many(std::string_view column,
                                                         std::string_view value, Visit&& visit) {
    return db_detail::select_rows(connection(), record_kind<T>(), std::pair{column, value},
                                  std::nullopt, [&visit](database::Statement& statement) {
                                    return visit_rows<T>(statement, visit);
                                  });
  }

  // Every row of a statement whose values are bound, in the order SQLite yields them; no
  // partial list on failure. The statement is reset whatever the outcome.
  template <TableRecord T>
  [[nodiscard]] static std::expected<std::vector<T>, ModelError> collect_rows(
      database::Statement& statement) {
    std::vector<T> records;
    auto read = visit_rows<T>(statement, [&records](T&& record) {
      records.push_back(std::move(record));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return records;
  }

  // Each row of a statement whose values are bound, read into a record that `visit(T&&)` takes,
  // in the order SQLite yields them; the first row that does not read ends it with its error.
  // The statement is reset whatever the outcome.
  template <TableRecord T, class Visit>
  [[nodiscard]] static std::expected<void, ModelError> visit_rows(database::Statement& statement,
                                                                  Visit&& visit) {
    std::expected<void, ModelError> result;
    // The columns are the same for every row of one run, so they are matched to fields once.
    ColumnMap map;
    bool fitted = false;
    while (true) {
      auto step = statement.step();
      if (!step) {
        result = std::unexpected(ModelError::sql_error(std::move(step.error().text)));
        break;
      }
      if (!*step) break;
      const database::Row row = statement.row();
      if (!fitted) {
        map.fit(row, codec::schema_of<T>());
        fitted = true;
      }
      auto record = from_row<T>(row, map);
      if (!record) {
        result = std::unexpected(std::move(record.error()));
        break;
      }
      visit(std::move(*record));
    }
    statement.reset();
    return result;
  }

 protected:
  database::Connection& connection() {
    if (auto* pooled = std::get_if<database::PooledConnection>(&handle_)) return pooled->get();
    return *std::get<database::Connection*>(handle_);
  }

  // The reader of one row into `out`; it borrows `out`.
  template <class T>
  static auto reader(std::optional<T>& out) {
    // Read in place: records are wide, and each move of one costs.
    return [&out](const database::Row& row) -> std::expected<void, ModelError> {
      auto read = read_row_into(row, out.emplace());
      if (!read) out.reset();
      return read;
    };
  }

  template <class T>
  [[nodiscard]] std::expected<std::vector<T>, ModelError> list(
      std::optional<std::pair<std::string_view, std::string_view>> filter,
      std::optional<std::uint64_t> limit) {
    std::vector<T> records;
    auto done = db_detail::select_rows(
        connection(), record_kind<T>(), filter, limit,
        [&records](database::Statement& statement) -> std::expected<void, ModelError> {
          auto rows = collect_rows<T>(statement);
          if (!rows) return std::unexpected(std::move(rows.error()));
          records = std::move(*rows);
          return {};
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return records;
  }

 private:
  std::variant<database::PooledConnection, database::Connection*> handle_;
};

// Reads and writes inside an open write transaction, which it borrows and must not outlive.
// Every write first checks that the transaction is still open: once SQLite has ended it on its
// own (a full disk, an I/O error), later statements would otherwise commit one by one.
class DbWriteContext : public DbContext {
 public:
  explicit DbWriteContext(database::Transaction& transaction)
      : DbContext(transaction.connection()), transaction_(&transaction) {}

  database::Transaction& transaction() { return *transaction_; }

  // Inserts the record, or overwrites the update columns of the row with its id. An empty id
  // gets a new prefixed one (settings refuse). `created_at`/`updated_at` follow stamp_time.
  template <TableRecord T>
  [[nodiscard]] std::expected<Upserted<T>, ModelError> upsert(const T& record,
                                                              const UpdateSource& source) {
    const RecordKind& kind = record_kind<T>();
    std::string generated_id;
    if (record.id.empty()) {
      if (!kind.id_prefix) return std::unexpected(generate_settings_id().error());
      generated_id = generate_prefixed_model_id(*kind.id_prefix);
    }
    const std::string& id = record.id.empty() ? generated_id : record.id;
    // The stamped times are bound in place of the record's, which spares copying the record.
    const DateTime now = now_utc();
    const DateTime created_at = stamp_time(record.created_at, kind_of(source), now);
    const DateTime updated_at = stamp_time(record.updated_at, kind_of(source), now);
    if (auto open = transaction_->check_open(); !open) {
      return std::unexpected(model_error(std::move(open.error())));
    }
    std::optional<T> stored;
    auto created = db_detail::upsert_row(connection(), kind, id, codec::schema_of<T>(),
                                         &record, {&created_at, &updated_at}, reader(stored));
    if (!created) return std::unexpected(std::move(created.error()));
    return Upserted<T>{std::move(*stored), *created};
  }

  // Stamps each record as upsert does (a new id for an empty one, then the times of
  // stamp_time) and inserts them as new rows, many to a statement. The stored rows are the
  // stamped records, so none is read back. Each record's time is later than the one before,
  // even when the clock reads the same twice: a timeline is listed by its times alone. Gives
  // how many were inserted from the first; the rest start with an id already stored.
  template <TableRecord T>
  [[nodiscard]] std::expected<std::size_t, ModelError> insert_new(std::vector<T>& records,
                                                                  const UpdateSource& source) {
    const RecordKind& kind = record_kind<T>();
    std::vector<const void*> rows;
    std::vector<const std::string*> ids;
    rows.reserve(records.size());
    ids.reserve(records.size());
    std::chrono::system_clock::time_point previous{};
    for (T& record : records) {
      if (record.id.empty()) {
        if (!kind.id_prefix) return std::unexpected(generate_settings_id().error());
        record.id = generate_prefixed_model_id(*kind.id_prefix);
      }
      previous = std::max(std::chrono::system_clock::now(), previous + std::chrono::nanoseconds(1));
      const DateTime now = to_date_time(previous);
      record.created_at = stamp_time(record.created_at, kind_of(source), now);
      record.updated_at = stamp_time(record.updated_at, kind_of(source), now);
      rows.push_back(&record);
      ids.push_back(&record.id);
    }
    if (auto open = transaction_->check_open(); !open) {
      return std::unexpected(model_error(std::move(open.error())));
    }
    return db_detail::insert_rows(connection(), kind, codec::schema_of<T>(), rows, ids);
  }

  // Removes the row with the record's id (its other fields are not looked at). Gives the rows
  // removed from this table; rows removed by a foreign-key cascade are not counted.
  template <TableRecord T>
  [[nodiscard]] std::expected<std::uint64_t, ModelError> delete_record(const T& record) {
    return delete_where<T>(RecordKind::id_column, record.id);
  }

  template <TableRecord T>
  [[nodiscard]] std::expected<std::uint64_t, ModelError> delete_where(std::string_view column,
                                                                      std::string_view value) {
    if (auto open = transaction_->check_open(); !open) {
      return std::unexpected(model_error(std::move(open.error())));
    }
    return db_detail::delete_rows(connection(), record_kind<T>(), column, value);
  }

 private:
  database::Transaction* transaction_;
};

}  // namespace quib::models
