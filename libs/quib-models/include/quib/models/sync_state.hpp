// What directory sync remembers of one record it mirrored: where its file is and the checksum of
// the file's bytes at the last sync. One state per (workspace, record, sync directory).
#pragma once

#include <string>
#include <string_view>

#include "quib/models/common.hpp"

namespace quib::models {

// Reads start from the plain zero values: an absent `model` is empty, not "sync_state".
// `workspace_id` comes before the timestamps, in the JSON forms and in the table alike.
struct SyncState {
  static constexpr std::string_view id_prefix = "ss";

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
