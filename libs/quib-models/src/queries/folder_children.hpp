// The records a folder holds: those naming it (`folder_id`, `parent_id` for an environment) in
// the folder's own workspace. A record of another workspace may name the same id (stored before
// the folder was, from a sync, an import or a plugin); it is not in the folder, so the folder's
// delete, copy and inheritance never reach it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/client_db.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/folder.hpp"
#include "bind.hpp"
#include "columns.hpp"

namespace quib::models {

// `SELECT * FROM table WHERE workspace_id = ?1 AND column = ?2` in the kind's list order: the
// index on (workspace_id, created_at) bounds it to the workspace's rows, already in order.
template <class T>
std::string folder_children_text() {
  const RecordKind& kind = record_kind<T>();
  const std::string_view column = kFolderColumnOf<T>;
  return "SELECT * FROM \"" + std::string(kind.table) + "\" WHERE \"" + std::string(kWorkspaceId) +
         "\" = ?1 AND \"" + std::string(column) + "\" = ?2 ORDER BY \"" + std::string(kind.order_column) +
         (kind.ascending ? "\" ASC" : "\" DESC");
}

template <class T>
[[nodiscard]] std::expected<std::vector<T>, ModelError> folder_children(ClientDbReader& db,
                                                                        std::string_view workspace_id,
                                                                        std::string_view folder_id) {
  static const database::StatementKey kChildren(folder_children_text<T>());
  auto statement = queries::bound_statement(db.connection(), kChildren,
                                            {std::string(workspace_id), std::string(folder_id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  return DbContext::collect_rows<T>(**statement);
}

// What the stored `folder` holds, in its own workspace.
template <class T>
[[nodiscard]] std::expected<std::vector<T>, ModelError> folder_children(ClientDbReader& db,
                                                                        const Folder& folder) {
  return folder_children<T>(db, folder.workspace_id, folder.id);
}

}  // namespace quib::models
