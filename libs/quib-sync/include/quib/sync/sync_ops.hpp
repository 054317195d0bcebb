// Sync operations: what would bring a workspace's records and its sync directory in line, as the
// calculation finds them and as the front end hands them back to be applied.
//
// The calculation compares three sources: the workspace's records, their sync states (what was
// last written or read, per record and directory) and the files of the directory. Applying runs
// the file work first, outside the database, and then the record and sync-state writes in one
// write transaction. Only file names directly inside the command's own sync directory are ever
// written or removed: a relative path or record id that would lead elsewhere is refused before
// anything is touched. All of it is synchronous; callers run it on a blocking thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/json.hpp"
#include "quib/codec/schema.hpp"
#include "quib/codec/unions.hpp"
#include "quib/files/atomic_write.hpp"
#include "quib/models/batch_upsert.hpp"
#include "quib/models/sync_state.hpp"
#include "quib/sync/sync_file.hpp"

namespace quib::models {
class BlobManager;
class ClientDb;
class ClientDbReader;
class QueryManager;
}  // namespace quib::models

namespace quib::sync {

// A sync file found in the directory: the record it holds, its file name, its bytes' checksum.
struct FsCandidate {
  SyncModel model;
  std::filesystem::path rel_path;
  std::string checksum;
  bool operator==(const FsCandidate&) const = default;
};

struct SyncOpFsCreate {
  static constexpr std::string_view tag_name = "fsCreate";
  SyncModel model;
  bool operator==(const SyncOpFsCreate&) const = default;
};
struct SyncOpFsUpdate {
  static constexpr std::string_view tag_name = "fsUpdate";
  SyncModel model;
  models::SyncState state;
  bool operator==(const SyncOpFsUpdate&) const = default;
};
struct SyncOpFsDelete {
  static constexpr std::string_view tag_name = "fsDelete";
  models::SyncState state;
  std::optional<FsCandidate> fs;
  bool operator==(const SyncOpFsDelete&) const = default;
};
struct SyncOpDbCreate {
  static constexpr std::string_view tag_name = "dbCreate";
  FsCandidate fs;
  bool operator==(const SyncOpDbCreate&) const = default;
};
struct SyncOpDbUpdate {
  static constexpr std::string_view tag_name = "dbUpdate";
  models::SyncState state;
  FsCandidate fs;
  bool operator==(const SyncOpDbUpdate&) const = default;
};
struct SyncOpDbDelete {
  static constexpr std::string_view tag_name = "dbDelete";
  SyncModel model;
  models::SyncState state;
  bool operator==(const SyncOpDbDelete&) const = default;
};
struct SyncOpIgnorePrivate {
  static constexpr std::string_view tag_name = "ignorePrivate";
  SyncModel model;
  bool operator==(const SyncOpIgnorePrivate&) const = default;
};
using SyncOp = std::variant<SyncOpFsCreate, SyncOpFsUpdate, SyncOpFsDelete, SyncOpDbCreate,
                            SyncOpDbUpdate, SyncOpDbDelete, SyncOpIgnorePrivate>;

const codec::RecordSchema<FsCandidate>& record_schema(const FsCandidate*);
const codec::RecordSchema<SyncOpFsCreate>& record_schema(const SyncOpFsCreate*);
const codec::RecordSchema<SyncOpFsUpdate>& record_schema(const SyncOpFsUpdate*);
const codec::RecordSchema<SyncOpFsDelete>& record_schema(const SyncOpFsDelete*);
const codec::RecordSchema<SyncOpDbCreate>& record_schema(const SyncOpDbCreate*);
const codec::RecordSchema<SyncOpDbUpdate>& record_schema(const SyncOpDbUpdate*);
const codec::RecordSchema<SyncOpDbDelete>& record_schema(const SyncOpDbDelete*);
const codec::RecordSchema<SyncOpIgnorePrivate>& record_schema(const SyncOpIgnorePrivate*);

// "fs_create(<id>)" and so on: the operation and the record it concerns, for the log.
std::string display(const SyncOp& op);

// The operations as the front end receives them, as JSON text: each object's `type` first, then
// its keys in their table's order. Fails with "path contains invalid UTF-8 characters" for a file
// name that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> sync_ops_to_json_text(
    const std::vector<SyncOp>& ops);

// ---- calculation ----

// The database side of one record id.
struct DbCandidate {
  enum class Kind : std::uint8_t { Added, Deleted, Modified, Unmodified };
  Kind kind = Kind::Added;
  std::optional<SyncModel> model;         // all but Deleted
  std::optional<models::SyncState> state; // all but Added
};

// The workspace's records (private environments as Deleted when synced before, else left out)
// against its sync states for `sync_dir` (matched as exact text).
[[nodiscard]] std::expected<std::vector<DbCandidate>, Error> db_candidates(
    models::ClientDbReader& db, std::string_view workspace_id,
    const std::filesystem::path& sync_dir);

enum class MissingDirectory : std::uint8_t { Create, Fail };

// The sync files directly in `dir`, in listing order. A tracked file (named by a state of a
// Modified or Unmodified candidate) that is not a regular readable sync file of its record fails
// with InvalidSyncFile; an untracked one is skipped (with a warning when it should have read),
// and an untracked temporary file of atomic_write is not even read. `warnings`, when given, also
// gets each skipped file's warning and the members of each file read that its record's table
// does not read ("{file}: unknown member ...").
// A missing directory is created, or with MissingDirectory::Fail an InvalidSyncDirectory: a
// directory that vanished must not read as one whose files were all deleted. A tracked file
// whose checksum is its state's is not parsed again: its candidate carries the tracked record,
// which the decision does not look at when the checksums agree.
[[nodiscard]] std::expected<std::vector<FsCandidate>, Error> read_sync_dir(
    const std::filesystem::path& dir, const std::vector<DbCandidate>& candidates,
    MissingDirectory missing = MissingDirectory::Create, std::vector<std::string>* warnings = nullptr);

// The decision table: one operation per record id at most, in no defined order. Cannot fail.
std::vector<SyncOp> compute_sync_ops(const std::vector<DbCandidate>& db,
                                     const std::vector<FsCandidate>& fs);

// The whole calculation of a workspace against its directory: InvalidSyncDirectory when
// `sync_dir` cannot be examined; files of other workspaces are left out. `warnings` as for
// read_sync_dir.
[[nodiscard]] std::expected<std::vector<SyncOp>, Error> calculate_sync_ops(
    models::ClientDbReader& db, std::string_view workspace_id,
    const std::filesystem::path& sync_dir, std::vector<std::string>* warnings = nullptr);
// A directory alone: every record found becomes a dbCreate; the directory is created if missing.
[[nodiscard]] std::expected<std::vector<SyncOp>, Error> calculate_sync_ops_fs(
    const std::filesystem::path& dir, std::vector<std::string>* warnings = nullptr);

// ---- applying ----

// What one applied operation leaves to record in the sync states.
struct SyncStateCreate {
  std::string model_id;
  std::string checksum;
  std::filesystem::path rel_path;
};
struct SyncStateUpdate {
  models::SyncState state;
  std::string checksum;
  std::filesystem::path rel_path;
};
struct SyncStateDelete {
  models::SyncState state;
};
struct SyncStateNoOp {};
using SyncStateOp = std::variant<SyncStateCreate, SyncStateUpdate, SyncStateDelete, SyncStateNoOp>;

struct ApplyPlan {
  std::vector<SyncStateOp> state_ops;
  std::vector<SyncModel> to_delete;
  models::BatchUpsertResult to_upsert;
};

// Removes the temporary files that a killed write left in `dir`, as
// files::remove_leftover_temporaries does; a running writer's file stays. Logs what went and a
// failure: a leftover never stops a sync.
void remove_leftover_temporaries(const std::filesystem::path& dir);

// The file phase: writes and removes the sync files, in order, and plans the database work.
// Operations of another workspace are skipped. Every operation is checked before any file is
// touched; one that would reach outside `sync_dir` (an absolute or nested path, "..", a
// separator in a record id, a state of another directory) fails the call with InvalidSyncFile.
// Then the leftovers of killed writes go (remove_leftover_temporaries).
// A file already gone when it is to be removed is no error. A failure part way says, after the
// cause, which files the call had already written and removed.
[[nodiscard]] std::expected<ApplyPlan, Error> apply_sync_ops(std::string_view workspace_id,
                                                             const std::filesystem::path& sync_dir,
                                                             const std::vector<SyncOp>& ops);

// What the database phase did: the state operations to record, and the files whose records it
// left out, each as "{file}: {why}".
struct AppliedRecords {
  std::vector<SyncStateOp> state_ops;
  std::vector<std::string> refused;
};

// The record writes of the plan inside the caller's write transaction (source `sync`): deletes,
// one batch upsert, the workspace meta naming the directory. A record of another workspace (one
// that says another, or whose id another workspace stores) is neither written nor deleted, and a
// record the store refuses for the folder it names (a folder of another workspace) is not
// written: either is left out with its state operation, so one file cannot cost the others
// their sync; it is named ("{Kind} {id} is not in the workspace {workspace}", or the store's
// refusal), and found again by the next sync.
[[nodiscard]] std::expected<AppliedRecords, models::ModelError> apply_db_ops(
    models::ClientDb& db, models::BlobManager& blobs, const std::filesystem::path& responses_dir,
    std::string_view workspace_id, const std::filesystem::path& sync_dir, ApplyPlan plan);

// The sync states of the applied operations, stamped with the current time.
[[nodiscard]] std::expected<void, models::ModelError> apply_sync_state_ops(
    models::ClientDb& db, std::string_view workspace_id, const std::filesystem::path& sync_dir,
    const std::vector<SyncStateOp>& ops);

// The whole apply: the file phase, then one write transaction with the record writes and the
// sync states; its change payloads go out only after the commit. A failure of the file phase
// opens no transaction; a failure inside it rolls everything back (the files stay as written).
// Records left out (of another workspace, or under its folder) do not fail the call: the rest
// is committed, and each file left out is logged and given back as a warning,
// "Left out sync file {file}: {why}".
[[nodiscard]] std::expected<std::vector<std::string>, Error> apply_sync(
    models::QueryManager& query_manager, models::BlobManager& blobs, const std::filesystem::path& responses_dir,
    std::string_view workspace_id, const std::filesystem::path& sync_dir, const std::vector<SyncOp>& ops);

// Whole-file writes through a temporary file and a rename (quib-files).
using files::atomic_write;
using files::next_temporary_path;

}  // namespace quib::sync

// A file candidate is written with `type` ("FsCandidate") first, then its table's keys; it is
// read by its table, which skips `type` like any other key it does not know.
template <>
struct quib::codec::Codec<quib::sync::FsCandidate> {
  using FsCandidate = quib::sync::FsCandidate;
  [[nodiscard]] static Status read_text(TextReader& r, FsCandidate& out);
  [[nodiscard]] static Status read_value(Json&& v, FsCandidate& out);
  [[nodiscard]] static Status read_content(Content&& c, FsCandidate& out);
  static void write_text(std::string& out, const FsCandidate& v);
  static Json write_value(const FsCandidate& v);
  static void write_debug(std::string& out, const FsCandidate& v);
  static void append_type_name(std::string& out) { out += "object (FsCandidate)"; }
};

template <>
struct quib::codec::TaggedUnion<quib::sync::SyncOp> {
  static constexpr std::string_view name = "SyncOp";
  static constexpr std::string_view tag = "type";
};
