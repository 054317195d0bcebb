// Collecting the export document from the database.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/client_db.hpp"
#include "quib/models/workspace_export.hpp"

namespace quib::models {

class QueryManager;

// The workspaces in the order given (an id given twice once), each with its environments (the
// public ones only unless `include_private`), folders, HTTP, gRPC and WebSocket requests, newest
// first. An id that names no workspace fails with ModelNotFound.
[[nodiscard]] std::expected<WorkspaceExport, ModelError> collect_workspace_export(
    ClientDbReader& db, std::string_view version, const std::vector<std::string>& workspace_ids,
    bool include_private);

// The document's text, read inside one read transaction on one pooled connection, so a write
// that commits meanwhile is either wholly in it or not at all.
[[nodiscard]] std::expected<std::string, ModelError> export_data(
    QueryManager& query_manager, std::string_view version, const std::vector<std::string>& workspace_ids,
    bool include_private);

}  // namespace quib::models
