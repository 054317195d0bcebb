// A workspace's local companion record (encryption key, sync directory), made on first use.
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/get_or_create.hpp"

#include <utility>

#include "quib/models/log.hpp"

namespace quib::models {

std::expected<std::optional<WorkspaceMeta>, ModelError> get_workspace_meta(
    ClientDbReader& db, std::string_view workspace_id) {
  // A workspace without a record gives an empty optional, not an error;
  // get_or_create_workspace_meta depends on that difference.
  return db.db().find_optional<WorkspaceMeta>("workspace_id", workspace_id);
}

std::expected<std::vector<WorkspaceMeta>, ModelError> list_workspace_metas(
    ClientDbReader& db, std::string_view workspace_id) {
  return db.db().find_many<WorkspaceMeta>("workspace_id", workspace_id);
}

std::expected<WorkspaceMeta, ModelError> get_or_create_workspace_meta(
    ClientDb& db, std::string_view workspace_id) {
  auto found = get_workspace_meta(db, workspace_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // Two layers are checked: the expected for a failed read, then the optional for a missing
  // record. Only a missing record leads to a new one, so a read error cannot produce a second
  // record for the workspace.
  if (*found) return std::move(**found);
  query_log("workspace_metas").info("Creating WorkspaceMeta for {}", workspace_id);
  WorkspaceMeta meta;
  meta.workspace_id = workspace_id;
  return db.upsert(meta, UpdateSource(UpdateSourceBackground{}));
}

}  // namespace quib::models
