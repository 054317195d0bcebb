// The GraphQL schema kept per request, and its expiry a week after its last write. The entry is
// read with get_graphql_introspection (lookups.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quib/models/client_db.hpp"

namespace quib::models {

// One entry per request: first the stale entries go (delete_stale_graphql_introspections),
// then the request's entry gets `content` (its id, created_at and workspace kept), or a new
// entry is stored. Journalled like any upsert. A failed lookup is an error, never "no entry".
[[nodiscard]] std::expected<GraphQlIntrospection, ModelError> upsert_graphql_introspection_entry(
    ClientDb& db, std::string_view workspace_id, std::string_view request_id,
    std::optional<std::string> content, const UpdateSource& source);
// Deletes the entries not written for seven days. Not journalled: no window hears of it.
[[nodiscard]] std::expected<void, ModelError> delete_stale_graphql_introspections(ClientDb& db);

}  // namespace quib::models
