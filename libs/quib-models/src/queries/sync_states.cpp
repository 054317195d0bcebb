// What directory sync remembers per workspace and sync directory.
#include "quib/models/queries/lookups.hpp"

#include <algorithm>
#include <utility>

#include "quib/codec/utf8.hpp"

namespace quib::models {

std::expected<std::vector<SyncState>, ModelError> list_sync_states(
    ClientDbReader& db, std::string_view workspace_id, const std::filesystem::path& sync_dir) {
  // A workspace has few states, so the directory is matched here rather than in a statement of
  // its own; a row that does not read fails the call either way.
  auto states = db.db().find_many<SyncState>("workspace_id", workspace_id);
  if (!states) return std::unexpected(std::move(states.error()));
  const std::string dir = codec::lossy_utf8(sync_dir.native());
  std::erase_if(*states, [&dir](const SyncState& state) { return state.sync_dir != dir; });
  return states;
}

}  // namespace quib::models
