// Walking up the folder tree. `folder_id` links come from outside input too (imports, sync), so
// they can form a cycle; a walk that meets a folder twice stops with an error rather than
// looping forever.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/db_context.hpp"
#include "quib/models/folder.hpp"

namespace quib::models {

class FolderAncestors {
 public:
  explicit FolderAncestors(DbContext& db) : db_(db) {}

  // A folder the walk starts from: meeting it again above is a cycle.
  void start_at(std::string_view folder_id) { path_.emplace_back(folder_id); }

  // The folder `id`: ModelNotFound when it is missing, Database "Folders form a cycle: ..." when
  // the walk has been there already.
  [[nodiscard]] std::expected<Folder, ModelError> load(std::string_view id);

 private:
  DbContext& db_;
  std::vector<std::string> path_;
};

}  // namespace quib::models
