// Where imported workspaces came from: the sources (journalled records, written through the
// plain upsert) and the link rows of their resources, which are bookkeeping and not journalled.
#include "quib/models/queries/import_sources.hpp"

#include <utility>

#include "bind.hpp"

namespace quib::models {

std::expected<std::vector<ImportSource>, ModelError> list_import_sources(
    ClientDbReader& db, std::string_view workspace_id) {
  return db.db().find_many<ImportSource>("workspace_id", workspace_id);
}

std::expected<std::vector<ImportSource>, ModelError> list_import_sources_by_origin(
    ClientDbReader& db, std::string_view origin) {
  return db.db().find_many<ImportSource>("origin", origin);
}

// Reads through its own cached statement and decodes row by row. A source without links gives an
// empty list, not an error. The query has no ORDER BY, so callers must not rely on the order of
// the rows.
std::expected<std::vector<ImportSourceResource>, ModelError> list_import_source_resources(
    ClientDbReader& db, std::string_view import_source_id) {
  static const database::StatementKey kList(
      "SELECT * FROM import_source_resources WHERE import_source_id = ?1");
  auto statement =
      queries::bound_statement(db.connection(), kList, {std::string(import_source_id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<ImportSourceResource> resources;
  // A step fails, gives a row, or reports the end by a false value. The first row that cannot be
  // stepped to or decoded fails the whole listing, and the rows read before it are dropped.
  while (true) {
    auto step = (*statement)->step();
    if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
    if (!*step) break;
    auto resource = from_row<ImportSourceResource>((*statement)->row());
    if (!resource) return std::unexpected(std::move(resource.error()));
    resources.push_back(std::move(*resource));
  }
  return resources;
}

// Inserts or updates in one statement, keyed by the source and the source key. The caller gets the
// row as stored, so its timestamps come from the database and not from `resource`. For example, a
// second call for the same pair with a new content hash keeps created_at, moves updated_at and
// replaces the hash.
std::expected<ImportSourceResource, ModelError> upsert_import_source_resource(
    ClientDb& db, const ImportSourceResource& resource) {
  // The statement runs on the transaction's connection, so a transaction that is no longer open is
  // answered with an error before anything is bound or run.
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  // SQLite accepts this conflict target only if a unique index or primary key covers exactly these
  // two columns. created_at is left out of the SET list, which is what preserves it on an update.
  static const database::StatementKey kUpsert(
      "INSERT INTO import_source_resources (created_at, updated_at, import_source_id, "
      "source_key, model_type, model_id, content_hash) "
      "VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (import_source_id, source_key) DO UPDATE SET "
      "updated_at = excluded.updated_at, model_type = excluded.model_type, "
      "model_id = excluded.model_id, content_hash = excluded.content_hash "
      "RETURNING *");
  // An absent value is bound as a default Value rather than as empty text, so the two stay apart.
  // On a conflict it also replaces what was stored, as the update takes `excluded` as it is.
  const auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? database::Value(*value) : database::Value();
  };
  auto statement = queries::bound_statement(
      db.db().transaction().connection(), kUpsert,
      {resource.import_source_id, resource.source_key, resource.model_type,
       text_or_null(resource.model_id), text_or_null(resource.content_hash)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto step = (*statement)->step();
  if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  // DO UPDATE has no WHERE here, so a row is due whether the statement inserted or updated.
  // Getting none counts as a failure.
  if (!*step) return std::unexpected(ModelError::sql_error("Failed to upsert import source resource"));
  // The row must be decoded before the next step, which moves the statement off it.
  auto stored = from_row<ImportSourceResource>((*statement)->row());
  if (!stored) return std::unexpected(std::move(stored.error()));
  // RETURNING rows are only final once the statement has run to its end.
  if (auto done = (*statement)->step(); !done) {
    return std::unexpected(ModelError::sql_error(std::move(done.error().text)));
  }
  return std::move(*stored);
}

// Removes the link of one resource. A pair without a row matches nothing, which SQLite counts as
// success, and the caller is not told whether a row went.
std::expected<void, ModelError> delete_import_source_resource(ClientDb& db,
                                                              std::string_view import_source_id,
                                                              std::string_view source_key) {
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  static const database::StatementKey kDelete(
      "DELETE FROM import_source_resources WHERE import_source_id = ?1 AND source_key = ?2");
  return queries::run_statement(db.db().transaction().connection(), kDelete,
                                {std::string(import_source_id), std::string(source_key)});
}

// Removes the links of one source in a single statement. Neither the source record nor the models
// the links point to are deleted by it, and as links are not journalled, no update source is asked
// for.
std::expected<void, ModelError> delete_import_source_resources(ClientDb& db,
                                                               std::string_view import_source_id) {
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  static const database::StatementKey kDelete(
      "DELETE FROM import_source_resources WHERE import_source_id = ?1");
  auto statement = db.db().transaction().connection().cached(kDelete);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  if (auto bound = queries::bind_all(**statement, {std::string(import_source_id)}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // One step carries a DELETE without RETURNING to its end, so there is nothing to loop over.
  if (auto step = (*statement)->step(); !step) {
    return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  }
  return {};
}

}  // namespace quib::models
