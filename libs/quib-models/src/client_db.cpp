#include "quib/models/client_db.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <variant>

#include "quib/codec/codec.hpp"

namespace quib::models {
namespace {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The failure as the connection reports it: the primary result code with its name, the extended
// code and SQLite's message, so a failed COMMIT can be told apart from a busy or full disk.
std::string diagnostic(database::Connection& connection, const database::Error& error) {
  sqlite3* handle = connection.handle();
  const int extended = handle != nullptr ? sqlite3_extended_errcode(handle) : SQLITE_OK;
  if (extended == SQLITE_OK) return "Other(" + quote_text(error.text) + ")";
  const int primary = extended & 0xff;
  return "SqliteFailure { code: " + std::to_string(primary) + " (" + sqlite3_errstr(primary) +
         "), extended_code: " + std::to_string(extended) +
         ", message: " + quote_text(sqlite3_errmsg(handle)) + " }";
}

// A COMMIT or ROLLBACK that failed may leave the transaction open (a deferred foreign key at
// COMMIT, for one); roll it back so the connection goes back to the pool clean.
void finish(database::Connection& connection) {
  if (sqlite3_get_autocommit(connection.handle()) == 0) (void)connection.execute("ROLLBACK");
}

std::expected<void, ModelError> end_tx(database::Connection& connection, std::string_view sql,
                                       std::string_view failure) {
  auto ended = connection.execute(sql);
  std::optional<std::string> error;
  if (!ended) error = std::string(failure) + diagnostic(connection, ended.error());
  finish(connection);
  if (error) return std::unexpected(ModelError::generic_error(std::move(*error)));
  return {};
}

}  // namespace

std::expected<void, ModelError> ClientDb::record_model_change(const ModelPayload& payload) {
  // The codec's writers cannot fail, so there is no JsonError path here.
  const std::string payload_text = codec::to_json_text(payload);
  const std::string source_text = codec::to_json_text(payload.update_source);
  const std::string change_text = codec::to_json_text(payload.change);
  const std::string model_id = std::visit([](const auto& record) { return record.id; },
                                          payload.model);

  auto statement = db_.connection().prepare(
      "INSERT INTO model_changes (model, model_id, change, update_source, payload) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  const database::Value values[] = {std::string(model_tag(payload.model)), model_id, change_text,
                                    source_text, payload_text};
  for (int i = 0; i < 5; ++i) {
    if (auto bound = statement->bind(i + 1, values[i]); !bound) {
      return std::unexpected(ModelError::sql_error(std::move(bound.error().text)));
    }
  }
  if (auto step = statement->step(); !step) {
    return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  }
  return {};
}

std::expected<Settings, ModelError> ClientDb::get_or_create_settings(const UpdateSource& source) {
  // Not find_optional: it reads an unreadable row as no row, and the defaults would then
  // overwrite the user's stored settings.
  const TableBinding& binding = binding_of<Settings>();
  std::optional<Settings> found;
  auto looked_up = db_detail::lookup(
      db_.connection(), binding, binding.id_column, "default",
      [&found](const database::Row& row) -> std::expected<void, ModelError> {
        auto record = from_row<Settings>(row);
        if (!record) return std::unexpected(std::move(record.error()));
        found = std::move(*record);
        return {};
      });
  if (!looked_up) return std::unexpected(std::move(looked_up.error()));
  if (*looked_up) return std::move(*found);
  return upsert(default_settings(), source);
}

namespace tx_detail {

std::expected<database::PooledConnection, ModelError> begin(database::DbPool& write_pool) {
  auto connection = write_pool.get();
  if (!connection) {
    return std::unexpected(ModelError::sql_pool_error(std::move(connection.error().text)));
  }
  if (auto begun = connection->get().execute("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(ModelError::sql_error(std::move(begun.error().text)));
  }
  return std::move(*connection);
}

std::expected<void, ModelError> commit(database::Connection& connection) {
  return end_tx(connection, "COMMIT", "Failed to commit transaction ");
}

std::expected<void, ModelError> rollback(database::Connection& connection) {
  return end_tx(connection, "ROLLBACK", "Failed to rollback transaction ");
}

}  // namespace tx_detail
}  // namespace quib::models
