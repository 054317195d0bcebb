/*
 * Loads one folder per call and records each id asked for in `path_`, which is how a later call in
 * the same walk recognises a cycle.
 */
#include "folder_ancestors.hpp"

#include <algorithm>

namespace quib::models {

std::expected<Folder, ModelError> FolderAncestors::load(std::string_view id) {
  if (const auto seen = std::ranges::find(path_, id); seen != path_.end()) {
    std::string cycle;
    // Starts at the first visit, leaving out the folders that only led to the cycle: with f1, f2,
    // f3 in the path, loading f2 reports "f2 -> f3 -> f2".
    for (auto step = seen; step != path_.end(); ++step) cycle += *step + " -> ";
    return std::unexpected(ModelError::database("Folders form a cycle: " + cycle + std::string(id)));
  }
  // Recorded before the lookup, so even an id that fails to load counts as visited. The path is
  // never cleared here: a second walk needs its own object, or shared ancestors would be reported
  // as a cycle.
  path_.emplace_back(id);
  auto folder = db_.find_one<Folder>(RecordKind::id_column, id);
  // A failed lookup skips this check and is returned unchanged below.
  if (folder && folder->workspace_id != workspace_id_) {
    return std::unexpected(ModelError::model_not_found(
        db_detail::not_found_text(record_kind<Folder>().table, RecordKind::id_column, id)));
  }
  return folder;
}

}  // namespace quib::models
