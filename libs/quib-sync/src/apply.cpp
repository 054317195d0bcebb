// Applying sync operations: the file phase (sync files written through a temporary file and a
// rename, removed with unlink) and the database phase (records and sync states, inside the
// caller's write transaction). The file phase trusts nothing it is handed: the operations come
// back from the front end, so every name is checked to stay directly inside the sync directory.
#include <cerrno>
#include <unistd.h>

#include <map>

#include "quib/codec/utf8.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/batch.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/sync/log.hpp"
#include "quib/sync/sync_ops.hpp"

namespace quib::sync {

namespace {

// Reads errno, so it has to be called straight after the failing system call, before any other
// call can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The text form of a path for messages and for the stored sync states. check_op compares a state's
// sync_dir with the result of this function, and apply_sync_state_ops stores the same result, so
// both sides must keep going through it.
std::string text_of(const std::filesystem::path& path) { return codec::lossy_utf8(path.native()); }

// A bare file name: not empty, not "." or "..", without a separator or NUL.
bool is_file_name(const std::filesystem::path& path) {
  // Refusing every '/' also refuses absolute paths, which matter because sync_dir / "/x" is just
  // "/x". So "notes.yaml" passes, while "", "..", "sub/a.yaml" and "/a.yaml" do not.
  const std::string& s = path.native();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// An id that can stand in "quib.<id>.yaml" without leading anywhere else.
bool is_safe_id(std::string_view id) {
  // The explicit length 3 keeps the NUL in the set: built from the literal alone, the view would
  // end before it and hold only the slash and the backslash. Two dots are refused wherever they
  // stand, so "a..b" fails as well.
  return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

// The workspace an operation is filtered by. The result refers into `op`, so it must not outlive
// it; the written return type of the visitor matters, because plain auto would copy the string and
// leave a reference to a dead temporary.
const std::string& workspace_of(const SyncOp& op) {
  return std::visit(
      [](const auto& o) -> const std::string& {
        using T = std::decay_t<decltype(o)>;
        // Operations that carry a state answer with the state's workspace, not with that of the
        // record beside it. For a database update the record's own workspace is checked later, by
        // other_workspace_refusal.
        if constexpr (std::is_same_v<T, SyncOpFsUpdate> || std::is_same_v<T, SyncOpFsDelete> ||
                      std::is_same_v<T, SyncOpDbUpdate>) {
          return o.state.workspace_id;
        } else if constexpr (std::is_same_v<T, SyncOpDbCreate>) {
          return o.fs.model.workspace_id();
        } else {
          return o.model.workspace_id();
        }
      },
      op);
}

Error refused(std::string what, std::string_view why) {
  return {ErrorKind::InvalidSyncFile, std::move(what) + ": " + std::string(why)};
}

// Nothing of an operation may reach outside the directory it is applied to.
std::expected<void, Error> check_op(const SyncOp& op, const std::string& dir_text) {
  // File updates and deletes join the state's rel_path to the directory being synced, not to the
  // state's own sync_dir. A state of another directory would therefore overwrite or remove a file
  // here that merely has the same name.
  const auto own_file = [&](const models::SyncState& state) -> std::expected<void, Error> {
    if (state.sync_dir != dir_text) {
      return std::unexpected(refused(state.sync_dir + "/" + state.rel_path,
                                     "the sync state belongs to another sync directory"));
    }
    if (!is_file_name(state.rel_path)) {
      return std::unexpected(
          refused(state.rel_path, "the path does not name a file directly in the sync directory"));
    }
    return {};
  };
  // The database operations touch no file themselves, but this name goes into the sync state, and
  // a later file update or delete takes its target from there. A bad name has to be stopped before
  // it is stored.
  const auto recorded_name = [](const FsCandidate& fs) -> std::expected<void, Error> {
    if (!is_file_name(fs.rel_path)) {
      return std::unexpected(refused(text_of(fs.rel_path),
                                     "the path does not name a file directly in the sync directory"));
    }
    return {};
  };
  return std::visit(
      [&](const auto& o) -> std::expected<void, Error> {
        using T = std::decay_t<decltype(o)>;
        // The only operation whose file name is built here, from the record id, instead of being
        // taken from a state.
        if constexpr (std::is_same_v<T, SyncOpFsCreate>) {
          if (!is_safe_id(o.model.id())) {
            return std::unexpected(
                refused(o.model.id(), "the record id cannot name a file in the sync directory"));
          }
          return {};
        } else if constexpr (std::is_same_v<T, SyncOpFsUpdate>) {
          return own_file(o.state);
        } else if constexpr (std::is_same_v<T, SyncOpFsDelete>) {
          // Without a file the operation unlinks nothing and only drops the state, so the state's
          // directory and path are not examined.
          return o.fs ? own_file(o.state) : std::expected<void, Error>{};
        } else if constexpr (std::is_same_v<T, SyncOpDbCreate> || std::is_same_v<T, SyncOpDbUpdate>) {
          return recorded_name(o.fs);
        } else {
          // A database delete neither opens a file nor records a name; whether the record may be
          // deleted is decided in apply_db_ops.
          return {};
        }
      },
      op);
}

// Copies the record into the list of its type, because batch_upsert takes one list for each type.
// Exactly one branch is compiled in for each of the six types.
void plan_upsert(models::BatchUpsertResult& lists, const SyncModel& model) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, models::Workspace>) lists.workspaces.push_back(r);
        if constexpr (std::is_same_v<T, models::Environment>) lists.environments.push_back(r);
        if constexpr (std::is_same_v<T, models::Folder>) lists.folders.push_back(r);
        if constexpr (std::is_same_v<T, models::HttpRequest>) lists.http_requests.push_back(r);
        if constexpr (std::is_same_v<T, models::GrpcRequest>) lists.grpc_requests.push_back(r);
        if constexpr (std::is_same_v<T, models::WebsocketRequest>) lists.websocket_requests.push_back(r);
      },
      model.record);
}

// What the file phase changed so far, for the text of a failure part way.
struct FileLedger {
  // Relative names, in the order the operations were carried out, each added only once its step
  // had succeeded.
  std::vector<std::string> written;
  std::vector<std::string> removed;

  static void append_names(std::string& out, const std::vector<std::string>& names) {
    // Limits the message, not the ledger: with 23 names the first 20 are listed, followed by " and
    // 3 more".
    constexpr std::size_t kShown = 20;
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
      if (i > 0) out += ", ";
      out += names[i];
    }
    if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  }

  // Keeps the kind of the cause and extends its text, because the files changed before the failure
  // stay changed. With quib.a.yaml written and quib.b.yaml removed, the text ends "; the sync had
  // already written quib.a.yaml and removed quib.b.yaml". When nothing was changed yet, the cause
  // is returned as it is.
  Error failed(const Error& cause) const {
    if (written.empty() && removed.empty()) return cause;
    std::string detail = cause.detail() + "; the sync had already";
    if (!written.empty()) {
      detail += " written ";
      append_names(detail, written);
    }
    if (!removed.empty()) {
      detail += written.empty() ? " removed " : " and removed ";
      append_names(detail, removed);
    }
    return {cause.kind(), std::move(detail)};
  }
};

// Writes the record and returns the checksum of exactly the bytes written, which the caller puts
// into the sync state. The next calculation compares the file with that checksum to see whether it
// was edited.
std::expected<std::string, Error> write_sync_file(const std::filesystem::path& dir,
                                                  const std::filesystem::path& rel,
                                                  const SyncModel& model) {
  // The bytes are made before the target is touched, so a record that cannot be turned into a file
  // leaves the existing file as it was.
  auto file = sync_model_to_file_bytes(model, rel);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = atomic_write(dir / rel, file->bytes); !written) {
    return std::unexpected(Error::io(written.error()));
  }
  return std::move(file->checksum);
}

// The flushed_at of a state. db_candidates counts a record as modified when its updated_at is
// later than this, so the time is taken when the state is written, after the records of the same
// plan were stored.
models::DateTime now_for_state() { return models::now_utc(); }

// The name of a record type as it appears in a refusal; it covers the same six types as
// plan_upsert.
template <class T>
constexpr std::string_view kind_text() {
  if constexpr (std::is_same_v<T, models::Workspace>) return "Workspace";
  if constexpr (std::is_same_v<T, models::Environment>) return "Environment";
  if constexpr (std::is_same_v<T, models::Folder>) return "Folder";
  if constexpr (std::is_same_v<T, models::HttpRequest>) return "HTTP request";
  if constexpr (std::is_same_v<T, models::GrpcRequest>) return "gRPC request";
  if constexpr (std::is_same_v<T, models::WebsocketRequest>) return "WebSocket request";
}

// Why the sync of `workspace_id` must not write or delete `record`, or none: the record says
// another workspace, or its id is stored in another. Files and operations are untrusted, and a
// write by id would change the other workspace's row (a folder or environment keeps its
// workspace and takes the file's fields, a request moves, a delete removes it), so the record as
// sent and the row it replaces must both be ours.
template <class T>
std::expected<std::optional<std::string>, models::ModelError> other_workspace_refusal(
    models::ClientDb& db, const T& record, std::string_view workspace_id) {
  // For a folder with the id f1 and the workspace w1 this gives "Folder f1 is not in the workspace
  // w1".
  const auto refusal = [&] {
    return std::optional<std::string>(std::string(kind_text<T>()) + " " + record.id +
                                      " is not in the workspace " + std::string(workspace_id));
  };
  // A workspace is its own workspace, so its id alone decides and no stored row has to be looked
  // up.
  if constexpr (std::is_same_v<T, models::Workspace>) {
    if (record.id != workspace_id) return refusal();
  } else {
    // What the record claims comes first, since it needs no query; the stored row is read only
    // when the claim fits.
    if (record.workspace_id != workspace_id) return refusal();
    // The lookup goes by id alone, without the workspace, because it has to find a row that lies
    // in another one. No row means the record is new, and it passes.
    auto stored = db.db().find_optional<T>("id", record.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && (*stored)->workspace_id != workspace_id) return refusal();
  }
  // Callers tell three results apart: an unexpected is a failed query, a filled optional is a
  // refusal, and this empty one lets the record through.
  return std::optional<std::string>();
}

// Why the store or the sync would refuse to write `record`, or none.
template <class T>
std::expected<std::optional<std::string>, models::ModelError> write_refusal(models::ClientDb& db, const T& record,
                                                                            std::string_view workspace_id) {
  // Adds the store's own placement check to the workspace check. Deletes use only the latter, as
  // they put no record anywhere.
  auto foreign = other_workspace_refusal(db, record, workspace_id);
  // Hands on both a failed query and a refusal; the placement is examined only for a record that
  // belongs to this workspace.
  if (!foreign || *foreign) return foreign;
  auto misplaced = db.placement_refusal(record);
  if (!misplaced) return std::unexpected(std::move(misplaced.error()));
  if (*misplaced) return std::optional<std::string>((*misplaced)->payload());
  return std::optional<std::string>();
}

// The records of `records` that would be refused, taken out; each one's refusal goes to
// `refused` under its id.
template <class T>
std::expected<void, models::ModelError> leave_out_refused(models::ClientDb& db, std::string_view workspace_id,
                                                          std::vector<T>& records,
                                                          std::map<std::string, std::string>& refused) {
  // Allowed records are moved here in their old order. If a query fails half way, `records` is
  // left partly moved from, so the caller has to give up the whole plan, as apply_db_ops does.
  std::vector<T> kept;
  kept.reserve(records.size());
  for (T& record : records) {
    auto refusal = write_refusal(db, record, workspace_id);
    if (!refusal) return std::unexpected(std::move(refusal.error()));
    if (*refusal) {
      // emplace keeps the first refusal of an id; a second one, for instance from an earlier
      // delete of the same record, does not replace it.
      refused.emplace(record.id, std::move(**refusal));
    } else {
      kept.push_back(std::move(record));
    }
  }
  records = std::move(kept);
  return {};
}

// The state operation of a record left out goes too, and its file is named with the refusal.
std::vector<std::string> drop_states_of(std::vector<SyncStateOp>& ops,
                                        const std::map<std::string, std::string>& refused) {
  // A state kept for a refused new record would do harm: the next db_candidates would find a state
  // without a record, call it Deleted, and the sync would remove the user's file. With the state
  // operation dropped, the file is simply offered as a new record again.
  std::vector<std::string> named;
  if (refused.empty()) return named;
  // The predicate also collects the texts. That works because erase_if calls it exactly once for
  // each element, so no refusal is named twice.
  std::erase_if(ops, [&](const SyncStateOp& op) {
    const auto left_out = [&](const std::string& id, const std::filesystem::path& rel) {
      const auto found = refused.find(id);
      if (found == refused.end()) return false;
      named.push_back(text_of(rel) + ": " + found->second);
      return true;
    };
    if (const auto* create = std::get_if<SyncStateCreate>(&op)) return left_out(create->model_id, create->rel_path);
    // The id comes from the old state but the name from the file that was read, so the message
    // points at the file as it is called now.
    if (const auto* update = std::get_if<SyncStateUpdate>(&op)) return left_out(update->state.model_id, update->rel_path);
    // A refused delete keeps its state, since the record is still in the database.
    if (const auto* removed = std::get_if<SyncStateDelete>(&op)) {
      return left_out(removed->state.model_id, removed->state.rel_path);
    }
    // An operation without a record has nothing that could be refused and stays.
    return false;
  });
  return named;
}

}  // namespace

// Failing to tidy up is only logged and does not stop the sync, so callers get no result to check.
void remove_leftover_temporaries(const std::filesystem::path& dir) {
  auto removed = files::remove_leftover_temporaries(dir);
  // A directory that does not exist has no leftovers. This case has to be tested before the
  // general one below, which would log a warning for it.
  if (!removed && removed.error() == std::errc::no_such_file_or_directory) return;
  if (!removed) {
    sync_log("sync").warn("Could not look for leftover temporary files in {}: {}", text_of(dir),
                          removed.error().message());
  } else if (!removed->empty()) {
    sync_log("sync").info("Removed {} leftover temporary files from {}", removed->size(),
                          text_of(dir));
  }
}

// The file phase: carries out the file operations at once and turns the database operations into a
// plan. For each operation the plan also gets the matching state operation, which is applied only
// after the records were stored.
std::expected<ApplyPlan, Error> apply_sync_ops(std::string_view workspace_id,
                                               const std::filesystem::path& sync_dir,
                                               const std::vector<SyncOp>& ops) {
  ApplyPlan plan;
  if (ops.empty()) {
    remove_leftover_temporaries(sync_dir);
    return plan;
  }
  std::string shown;
  for (const auto& op : ops) {
    if (!shown.empty()) shown += ", ";
    shown += display(op);
  }
  sync_log("sync").info("Applying sync ops {}", shown);

  const std::string dir_text = text_of(sync_dir);
  // All operations are checked before the first one is carried out, so a refused one fails the
  // call while the directory is still untouched.
  for (const auto& op : ops) {
    // Operations of another workspace are passed over without an error. The loop below must skip
    // by the same test, otherwise it would carry out operations that were not checked here.
    if (workspace_of(op) != workspace_id) continue;
    if (auto checked = check_op(op, dir_text); !checked) return std::unexpected(checked.error());
  }
  remove_leftover_temporaries(sync_dir);

  FileLedger ledger;
  for (const auto& op : ops) {
    if (workspace_of(op) != workspace_id) continue;
    // The visitor returns nothing, so an error leaves it through this variable. The void(...)
    // casts below let it assign and return in one statement.
    std::optional<Error> failure;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, SyncOpFsCreate>) {
            // For the id a1 the name is "quib.a1.yaml"; check_op has already made sure that the id
            // adds no separator.
            const std::filesystem::path rel = "quib." + o.model.id() + ".yaml";
            auto checksum = write_sync_file(sync_dir, rel, o.model);
            if (!checksum) return void(failure = checksum.error());
            ledger.written.push_back(rel.native());
            plan.state_ops.emplace_back(SyncStateCreate{o.model.id(), std::move(*checksum), rel});
          } else if constexpr (std::is_same_v<T, SyncOpFsUpdate>) {
            // An update writes to the name the state recorded, so a file with a name other than
            // quib.<id>.yaml keeps it.
            const std::filesystem::path rel = o.state.rel_path;
            auto checksum = write_sync_file(sync_dir, rel, o.model);
            if (!checksum) return void(failure = checksum.error());
            ledger.written.push_back(rel.native());
            plan.state_ops.emplace_back(SyncStateUpdate{o.state, std::move(*checksum), rel});
          } else if constexpr (std::is_same_v<T, SyncOpFsDelete>) {
            // `fs` is empty when the calculation found no file for the state; then only the state
            // is dropped.
            if (o.fs) {
              const std::filesystem::path target = sync_dir / o.state.rel_path;
              // Already gone is what the operation wanted; it must not strand the others.
              if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
                return void(failure = Error::io(last_error()));
              }
              ledger.removed.push_back(o.state.rel_path);
            }
            plan.state_ops.emplace_back(SyncStateDelete{o.state});
          } else if constexpr (std::is_same_v<T, SyncOpDbCreate>) {
            // The file already holds the wanted content, so the disk is left alone. The record
            // travels in the operation and is not read from the file again.
            plan_upsert(plan.to_upsert, o.fs.model);
            plan.state_ops.emplace_back(
                SyncStateCreate{o.fs.model.id(), o.fs.checksum, o.fs.rel_path});
          } else if constexpr (std::is_same_v<T, SyncOpDbUpdate>) {
            plan_upsert(plan.to_upsert, o.fs.model);
            // Stores the checksum of the file as it was read, so that the next calculation sees
            // this file as unchanged.
            plan.state_ops.emplace_back(SyncStateUpdate{o.state, o.fs.checksum, o.fs.rel_path});
          } else if constexpr (std::is_same_v<T, SyncOpDbDelete>) {
            plan.to_delete.push_back(o.model);
            plan.state_ops.emplace_back(SyncStateDelete{o.state});
          } else {
            plan.state_ops.emplace_back(SyncStateNoOp{});
          }
        },
        op);
    // The first failure ends the phase and the plan is lost with its state operations, though
    // files already changed stay so. A new calculation picks that up: a record whose file was just
    // created is still Added and is written again, and a state whose file was removed is dropped.
    if (failure) return std::unexpected(ledger.failed(*failure));
  }
  return plan;
}

std::expected<AppliedRecords, models::ModelError> apply_db_ops(
    models::ClientDb& db, models::BlobManager& blobs, const std::filesystem::path& responses_dir,
    std::string_view workspace_id, const std::filesystem::path& sync_dir, ApplyPlan plan) {
  const models::UpdateSource source = models::UpdateSourceSync{};
  // Filled by the deletes and by the upserts, and read once by drop_states_of after both.
  std::map<std::string, std::string> refused;
  // The deletes run before the upserts are examined, so write_refusal looks at a database that no
  // longer holds the deleted records.
  for (const SyncModel& model : plan.to_delete) {
    std::expected<void, models::ModelError> deleted = std::visit(
        [&](const auto& r) -> std::expected<void, models::ModelError> {
          using T = std::decay_t<decltype(r)>;
          auto refusal = other_workspace_refusal(db, r, workspace_id);
          if (!refusal) return std::unexpected(std::move(refusal.error()));
          // A refusal is not a failure: it is noted, and the remaining deletes go on. Returning it
          // as an error would end the whole call because of one record.
          if (*refusal) {
            refused.emplace(r.id, std::move(**refusal));
            return {};
          }
          std::expected<T, models::ModelError> result;
          if constexpr (std::is_same_v<T, models::Workspace>) {
            result = models::delete_workspace(db, r, source, blobs, responses_dir);
          } else if constexpr (std::is_same_v<T, models::Environment>) {
            result = models::delete_environment(db, r, source);
          } else if constexpr (std::is_same_v<T, models::Folder>) {
            result = models::delete_folder(db, r, source);
          } else if constexpr (std::is_same_v<T, models::HttpRequest>) {
            result = models::delete_http_request(db, r, source);
          } else if constexpr (std::is_same_v<T, models::GrpcRequest>) {
            result = models::delete_grpc_request(db, r, source);
          } else {
            result = models::delete_websocket_request(db, r, source);
          }
          if (!result) return std::unexpected(std::move(result.error()));
          return {};
        },
        model.record);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
  }

  auto& lists = plan.to_upsert;
  // Each further list is examined only while no query has failed, so the first error survives down
  // to the single check at the end. Refused records are not errors here; they end up in `refused`.
  auto left_out = leave_out_refused(db, workspace_id, lists.workspaces, refused);
  if (left_out) left_out = leave_out_refused(db, workspace_id, lists.environments, refused);
  if (left_out) left_out = leave_out_refused(db, workspace_id, lists.folders, refused);
  if (left_out) left_out = leave_out_refused(db, workspace_id, lists.http_requests, refused);
  if (left_out) left_out = leave_out_refused(db, workspace_id, lists.grpc_requests, refused);
  if (left_out) left_out = leave_out_refused(db, workspace_id, lists.websocket_requests, refused);
  if (!left_out) return std::unexpected(std::move(left_out.error()));
  AppliedRecords applied{std::move(plan.state_ops), {}};
  // Has to wait until the deletes and all six lists have added their refusals, or a state
  // operation would stay for a record that was left out.
  applied.refused = drop_states_of(applied.state_ops, refused);
  auto stored = models::batch_upsert(db, std::move(lists.workspaces), std::move(lists.environments),
                                     std::move(lists.folders), std::move(lists.http_requests),
                                     std::move(lists.grpc_requests),
                                     std::move(lists.websocket_requests), source);
  if (!stored) return std::unexpected(std::move(stored.error()));

  const std::string dir_text = text_of(sync_dir);
  // Runs only for a workspace stored by this batch, so the directory it was read from becomes its
  // sync directory. Its id equals workspace_id here, since any other workspace was refused above.
  for (const auto& workspace : stored->workspaces) {
    auto meta = models::get_workspace_meta(db, workspace.id);
    if (!meta) return std::unexpected(std::move(meta.error()));
    models::WorkspaceMeta updated;
    // No settings row yet: a new one is started with only the fields set here.
    if (!*meta) {
      updated.model = "workspace_meta";
      updated.workspace_id = std::string(workspace_id);
    } else if ((*meta)->setting_sync_dir == dir_text) {
      continue;
    } else {
      // Starts from the stored row, so that its other settings survive the upsert.
      updated = std::move(**meta);
    }
    updated.setting_sync_dir = dir_text;
    if (auto written = models::upsert_workspace_meta(db, updated, source); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return applied;
}

std::expected<void, models::ModelError> apply_sync_state_ops(
    models::ClientDb& db, std::string_view workspace_id, const std::filesystem::path& sync_dir,
    const std::vector<SyncStateOp>& ops) {
  const std::string dir_text = text_of(sync_dir);
  for (const auto& op : ops) {
    std::expected<void, models::ModelError> done = std::visit(
        [&](const auto& o) -> std::expected<void, models::ModelError> {
          using T = std::decay_t<decltype(o)>;
          // A file and record synced for the first time: the state is built from nothing, with the
          // workspace and directory of this call.
          if constexpr (std::is_same_v<T, SyncStateCreate>) {
            models::SyncState state;
            state.model = "sync_state";
            state.workspace_id = std::string(workspace_id);
            state.model_id = o.model_id;
            state.checksum = o.checksum;
            state.rel_path = text_of(o.rel_path);
            state.sync_dir = dir_text;
            state.flushed_at = now_for_state();
            if (auto r = models::upsert_sync_state(db, state); !r) return std::unexpected(r.error());
          } else if constexpr (std::is_same_v<T, SyncStateUpdate>) {
            // Begins with the existing state, so whatever is not set below, such as workspace_id
            // and model_id, is kept.
            models::SyncState state = o.state;
            state.checksum = o.checksum;
            state.rel_path = text_of(o.rel_path);
            state.sync_dir = dir_text;
            state.flushed_at = now_for_state();
            if (auto r = models::upsert_sync_state(db, state); !r) return std::unexpected(r.error());
          } else if constexpr (std::is_same_v<T, SyncStateDelete>) {
            if (auto r = models::delete_sync_state(db, o.state); !r) return std::unexpected(r.error());
          }
          return {};
        },
        op);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

std::expected<std::vector<std::string>, Error> apply_sync(models::QueryManager& query_manager,
                                                          models::BlobManager& blobs,
                                                          const std::filesystem::path& responses_dir,
                                                          std::string_view workspace_id,
                                                          const std::filesystem::path& sync_dir,
                                                          const std::vector<SyncOp>& ops) {
  // The file phase ends before the transaction opens, so no transaction is held during disk
  // writes. If the transaction fails afterwards, the files stay changed while records and states
  // do not.
  auto plan = apply_sync_ops(workspace_id, sync_dir, ops);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::vector<std::string> refused;
  // The lambda moves the plan out, so it can do its work only once. Records and states share one
  // transaction, so that no state is committed for a record that was not.
  auto done = query_manager.with_tx([&](models::ClientDb& db) -> std::expected<void, models::ModelError> {
    auto applied =
        apply_db_ops(db, blobs, responses_dir, workspace_id, sync_dir, std::move(*plan));
    if (!applied) return std::unexpected(std::move(applied.error()));
    // The transaction returns no value, so the refusals leave through this captured variable.
    refused = std::move(applied->refused);
    return apply_sync_state_ops(db, workspace_id, sync_dir, applied->state_ops);
  });
  if (!done) return std::unexpected(Error::model(done.error()));
  // Refusals reach the caller as part of a success, for example "Left out sync file quib.f1.yaml:
  // Folder f1 is not in the workspace w1". They are logged only once the transaction has
  // succeeded.
  std::vector<std::string> left_out;
  for (const std::string& file : refused) {
    left_out.push_back("Left out sync file " + file);
    sync_log("sync").warn("{}", left_out.back());
  }
  return left_out;
}

}  // namespace quib::sync
