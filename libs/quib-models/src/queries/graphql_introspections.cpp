// The GraphQL schema kept per request, and its expiry a week after its last write. The expiry
// runs before every write, so the entry being written is never the one that expires.
#include "quib/models/queries/graphql_introspections.hpp"

#include <chrono>
#include <utility>

#include "bind.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"

namespace quib::models {

std::expected<void, ModelError> delete_stale_graphql_introspections(ClientDb& db) {
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  const DateTime cutoff =
      to_date_time(std::chrono::system_clock::now() - std::chrono::seconds(604800));
  static const database::StatementKey kDelete(
      "DELETE FROM graphql_introspections WHERE updated_at < ?1");
  // Bound in the column form the upserts write, so the text comparison is a time comparison.
  return queries::run_statement(db.db().transaction().connection(), kDelete,
                                {codec::date_time_column(cutoff)});
}

std::expected<GraphQlIntrospection, ModelError> upsert_graphql_introspection_entry(
    ClientDb& db, std::string_view workspace_id, std::string_view request_id,
    std::optional<std::string> content, const UpdateSource& source) {
  if (auto expired = delete_stale_graphql_introspections(db); !expired) {
    return std::unexpected(std::move(expired.error()));
  }
  auto found = get_graphql_introspection(db, request_id);
  if (!found) return std::unexpected(std::move(found.error()));
  GraphQlIntrospection entry;
  if (*found) {
    entry = std::move(**found);
  } else {
    entry.workspace_id = workspace_id;
    entry.request_id = request_id;
  }
  entry.content = std::move(content);
  return upsert_graphql_introspection(db, entry, source);
}

}  // namespace quib::models
