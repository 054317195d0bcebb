// What directory sync remembers of one record it mirrored: where its file is and the checksum of
// the file's bytes at the last sync. One state per (workspace, record, sync directory).
#pragma once

#include <string>
#include <string_view>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kSyncStateUpdateColumns[] = {
    "updated_at", "flushed_at", "checksum", "rel_path", "sync_dir"};
inline constexpr std::string_view kSyncStateInsertOnlyColumns[] = {"workspace_id", "model_id"};

// Reads start from the plain zero values: an absent `model` is empty, not "sync_state".
// `workspace_id` comes before the timestamps, in the JSON forms and in the table alike.
struct SyncState {
  static constexpr RecordKind kind{"sync_state", "ss", "sync_states",
                                   kSyncStateUpdateColumns, kSyncStateInsertOnlyColumns};

  std::string model;
  std::string id;
  std::string workspace_id;
  DateTime created_at;
  DateTime updated_at;
  DateTime flushed_at;   // stored unchanged, whoever writes; only the two stamps are renewed
  std::string model_id;  // the synced record
  std::string checksum;  // of the file's bytes; any text, never checked here
  std::string rel_path;  // relative to sync_dir; not normalised
  std::string sync_dir;
  bool operator==(const SyncState&) const = default;
};
const codec::RecordSchema<SyncState>& record_schema(const SyncState*);

}  // namespace quib::models
