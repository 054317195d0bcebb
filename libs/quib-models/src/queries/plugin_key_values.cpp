// Each plugin's own keyed storage. These rows are not records: their writes leave no journal
// row and queue no payload, and removing a plugin leaves its values in place.
#include "quib/models/queries/key_values.hpp"

#include <string>

#include "bind.hpp"

namespace quib::models {

// Looks up one plugin's value by the pair of name and key. It takes a reader, yet the set and
// delete below call it with their ClientDb to learn whether the pair exists before they write.
std::expected<std::optional<PluginKeyValue>, ModelError> get_plugin_key_value(
    ClientDbReader& db, std::string_view plugin_name, std::string_view key) {
  static const database::StatementKey kPair(
      "SELECT * FROM plugin_key_values WHERE plugin_name = ?1 AND key = ?2");
  auto statement = db.connection().cached(kPair);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  database::Statement& query = **statement;
  if (auto bound = queries::bind_all(query, {std::string(plugin_name), std::string(key)}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto step = query.step();
  if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  // No row is a normal answer, given as an empty optional and not as an error.
  if (!*step) return std::optional<PluginKeyValue>();
  auto record = from_row<PluginKeyValue>(query.row());
  // A row that is there but cannot be read is an error, not an absence. Set and delete look here
  // first, so they return the same error and leave the row as it was.
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<PluginKeyValue>(std::move(*record));
}

// The lookup only serves the flag in the result; whether the row is inserted or updated is decided
// by the upsert statement itself. CURRENT_TIMESTAMP counts whole seconds, so two writes within one
// second can carry the same updated_at.
std::expected<Upserted<PluginKeyValue>, ModelError> set_plugin_key_value(
    ClientDb& db, std::string_view plugin_name, std::string_view key, std::string_view value) {
  auto found = get_plugin_key_value(db, plugin_name, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  // A later write keeps created_at and renews updated_at and the value.
  static const database::StatementKey kUpsert(
      "INSERT INTO plugin_key_values (created_at, updated_at, plugin_name, key, value) "
      "VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?1, ?2, ?3) "
      "ON CONFLICT DO UPDATE SET updated_at = excluded.updated_at, value = excluded.value "
      "RETURNING *");
  auto statement = db.db().transaction().connection().cached(kUpsert);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  database::Statement& query = **statement;
  if (auto bound = queries::bind_all(query, {std::string(plugin_name), std::string(key),
                                             std::string(value)}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto step = query.step();
  if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  // RETURNING gives a row for an insert and for an update alike, so getting none is treated as a
  // failure.
  if (!*step) return std::unexpected(ModelError::sql_error("Failed to upsert KeyValue"));
  // The record must be built before the next step, which moves the statement off this row.
  auto record = from_row<PluginKeyValue>(query.row());
  if (!record) return std::unexpected(std::move(record.error()));
  // RETURNING rows are only final once the statement has run to its end.
  if (auto done = query.step(); !done) {
    return std::unexpected(ModelError::sql_error(std::move(done.error().text)));
  }
  // The flag is true when the pair was absent before: the first set of a key gives true, a second
  // one false.
  return Upserted<PluginKeyValue>{std::move(*record), !found->has_value()};
}

// Tells whether there was something to delete. That answer comes from the lookup, not from a count
// of deleted rows. An absent pair returns false before the transaction check, so a closed
// transaction is reported only when there is a row to remove.
std::expected<bool, ModelError> delete_plugin_key_value(ClientDb& db, std::string_view plugin_name,
                                                        std::string_view key) {
  auto found = get_plugin_key_value(db, plugin_name, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  static const database::StatementKey kDelete(
      "DELETE FROM plugin_key_values WHERE plugin_name = ?1 AND key = ?2");
  auto statement = db.db().transaction().connection().cached(kDelete);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  database::Statement& query = **statement;
  if (auto bound = queries::bind_all(query, {std::string(plugin_name), std::string(key)}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // A DELETE without RETURNING gives no rows, so a single step runs it to its end.
  if (auto step = query.step(); !step) {
    return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  }
  return true;
}

}  // namespace quib::models
