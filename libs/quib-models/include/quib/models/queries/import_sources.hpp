// Where imported workspaces came from: the sources (journalled records, written with
// upsert_import_source) and the link rows of their resources, which are bookkeeping.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "quib/models/client_db.hpp"

namespace quib::models {

// Newest first; the origin matches byte for byte.
[[nodiscard]] std::expected<std::vector<ImportSource>, ModelError> list_import_sources(
    ClientDbReader& db, std::string_view workspace_id);
[[nodiscard]] std::expected<std::vector<ImportSource>, ModelError> list_import_sources_by_origin(
    ClientDbReader& db, std::string_view origin);
// In the store's own order.
[[nodiscard]] std::expected<std::vector<ImportSourceResource>, ModelError>
list_import_source_resources(ClientDbReader& db, std::string_view import_source_id);

// Import source resources are not records: these leave no journal row and queue nothing.
// The upsert keeps a stored pair's created_at and takes the rest, with updated_at the store's
// current time; the record's own model and times are ignored.
[[nodiscard]] std::expected<ImportSourceResource, ModelError> upsert_import_source_resource(
    ClientDb& db, const ImportSourceResource& resource);
// A pair that has no row is no error.
[[nodiscard]] std::expected<void, ModelError> delete_import_source_resource(
    ClientDb& db, std::string_view import_source_id, std::string_view source_key);
// Not journalled: import source resources are not records.
[[nodiscard]] std::expected<void, ModelError> delete_import_source_resources(
    ClientDb& db, std::string_view import_source_id);

}  // namespace quib::models
