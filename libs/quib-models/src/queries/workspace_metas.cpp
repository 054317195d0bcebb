// A workspace's local companion record (encryption key, sync directory), made on first use.
#include <utility>

#include "quib/models/client_db.hpp"
#include "quib/models/log.hpp"

namespace quib::models {

std::expected<std::optional<WorkspaceMeta>, ModelError> ClientDbReader::get_workspace_meta(
    std::string_view workspace_id) {
  return db().find_optional<WorkspaceMeta>("workspace_id", workspace_id);
}

std::expected<std::vector<WorkspaceMeta>, ModelError> ClientDbReader::list_workspace_metas(
    std::string_view workspace_id) {
  return db().find_many<WorkspaceMeta>("workspace_id", workspace_id);
}

std::expected<WorkspaceMeta, ModelError> ClientDb::get_or_create_workspace_meta(
    std::string_view workspace_id) {
  auto found = get_workspace_meta(workspace_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  query_log("workspace_metas").info("Creating WorkspaceMeta for {}", workspace_id);
  WorkspaceMeta meta;
  meta.workspace_id = workspace_id;
  return upsert(meta, UpdateSource(UpdateSourceBackground{}));
}

}  // namespace quib::models
