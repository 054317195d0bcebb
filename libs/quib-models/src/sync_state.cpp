// Field table of the sync state record.
#include "quib/models/sync_state.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Stored fields also need a place in the sync_state binding: workspace_id and model_id are listed
// there as insert-only, while updated_at, flushed_at, checksum, rel_path and sync_dir are listed
// for update. The pointer argument only selects the overload.
const RecordSchema<SyncState>& record_schema(const SyncState*) {
  static const Field<SyncState> fields[] = {
      field<&SyncState::model>("model"),
      field<&SyncState::id>("id"),
      field<&SyncState::workspace_id>("workspaceId"),
      field<&SyncState::created_at>("createdAt"),
      field<&SyncState::updated_at>("updatedAt"),
      field<&SyncState::flushed_at>("flushedAt"),
      field<&SyncState::model_id>("modelId"),
      field<&SyncState::checksum>("checksum"),
      field<&SyncState::rel_path>("relPath"),
      field<&SyncState::sync_dir>("syncDir"),
  };
  static const RecordSchema schema{"SyncState", fields};
  return schema;
}

}  // namespace quib::models
