// The change journal's reader and its prune. The insert lives with the journalled writes in
// client_db.cpp, since every write makes one; nothing here writes a journal row.
#include "quib/models/queries/model_changes.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "quib/codec/codec.hpp"
#include "bind.hpp"

namespace quib::models {

std::string journal_time_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::expected<std::vector<ModelChangeRow>, ModelError> list_model_changes_since(
    ClientDbReader& db, std::string_view created_at, std::int64_t id, std::int64_t limit) {
  static const database::StatementKey kSince(
      "SELECT id, created_at, payload FROM model_changes "
      "WHERE created_at > ?1 OR (created_at = ?1 AND id > ?2) "
      "ORDER BY created_at ASC, id ASC LIMIT ?3");
  auto statement = db.connection().cached(kSince);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  database::Statement& query = **statement;
  if (auto bound = queries::bind_all(query, {std::string(created_at), id, limit}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<ModelChangeRow> rows;
  while (true) {
    auto step = query.step();
    if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
    if (!*step) break;
    const database::Row row = query.row();
    if (row.type(0) != database::ColumnType::Integer ||
        row.type(1) != database::ColumnType::Text || row.type(2) != database::ColumnType::Text) {
      return std::unexpected(ModelError::sql_error("Invalid column type in model_changes row"));
    }
    ModelChangeRow change{row.int64(0), std::string(row.text(1)), ModelPayload{}};
    auto payload = codec::from_json_text<ModelPayload>(row.text(2));
    if (payload) {
      change.payload = std::move(*payload);
    } else {
      change.payload = std::unexpected(ModelError::sql_error(
          "Conversion error from type Text at index: 2, " + payload.error().message()));
    }
    rows.push_back(std::move(change));
  }
  return rows;
}

std::expected<std::int64_t, ModelError> prune_model_changes(ClientDb& db, std::int64_t hours) {
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  database::Connection& connection = db.db().transaction().connection();
  static const database::StatementKey kPrune(
      "DELETE FROM model_changes WHERE created_at < STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW', ?1)");
  auto statement = connection.cached(kPrune);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  if (auto bound = (*statement)->bind(1, "-" + std::to_string(hours) + " hours"); !bound) {
    return std::unexpected(ModelError::sql_error(std::move(bound.error().text)));
  }
  if (auto step = (*statement)->step(); !step) {
    return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  }
  return connection.changes();
}

}  // namespace quib::models
