// Walking up the folder tree of one workspace. `folder_id` links come from outside input too
// (imports, sync, plugins), so they can form a cycle, and can name a folder that another
// workspace stored later under that id: a walk that meets a folder twice stops with an error
// rather than looping forever, and a folder of another workspace is not found, as a missing one.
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
  FolderAncestors(DbContext& db, std::string_view workspace_id) : db_(db), workspace_id_(workspace_id) {}

  // A folder the walk starts from: meeting it again above is a cycle.
  void start_at(std::string_view folder_id) { path_.emplace_back(folder_id); }

  // The folder `id`: ModelNotFound when it is missing or of another workspace, Database "Folders
  // form a cycle: ..." when the walk has been there already.
  [[nodiscard]] std::expected<Folder, ModelError> load(std::string_view id);

 private:
  DbContext& db_;
  std::string workspace_id_;
  std::vector<std::string> path_;
};

}  // namespace quib::models
