// The records a folder holds: those naming it (`folder_id`, `parent_id` for an environment) in
// the folder's own workspace. A record of another workspace may name the same id (stored before
// the folder was, from a sync, an import or a plugin); it is not in the folder, so the folder's
// delete, copy and inheritance never reach it.
#pragma once

#include <expected>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quib/models/db_context.hpp"
#include "quib/models/environment.hpp"
#include "columns.hpp"

namespace quib::models {

template <class T>
[[nodiscard]] std::expected<std::vector<T>, ModelError> folder_children(DbContext& db,
                                                                        std::string_view workspace_id,
                                                                        std::string_view folder_id) {
  constexpr std::string_view column = std::is_same_v<T, Environment> ? std::string_view("parent_id") : kFolderId;
  auto records = db.find_many<T>(column, folder_id);
  if (records) std::erase_if(*records, [&](const T& record) { return record.workspace_id != workspace_id; });
  return records;
}

}  // namespace quib::models
