// The sync calculation: the database side of each record id, the files of the directory, and the
// decision table between them. It changes nothing but, for a directory alone, a missing
// directory it creates.
#include <system_error>
#include <unordered_map>

#include "file_io.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/sync/log.hpp"
#include "quib/sync/sync_ops.hpp"

namespace quib::sync {

namespace {

std::string shown_path(const std::filesystem::path& path) { return codec::lossy_utf8(path.native()); }

Error invalid_file(const std::filesystem::path& path, std::string_view message) {
  return {ErrorKind::InvalidSyncFile, shown_path(path) + ": " + std::string(message)};
}

// db_candidates uses this to keep environments that are not public out of the directory. Any other
// record type gives a null pointer and counts as not private.
bool is_private_environment(const SyncModel& model) {
  const auto* environment = std::get_if<models::Environment>(&model.record);
  return environment != nullptr && !environment->is_public;
}

// Takes the result of a list query as it is and moves its records to the end of `out`, so the
// queries can be chained and the first error kept. Naming T fixes the variant alternative instead
// of leaving it to conversion.
template <class T>
[[nodiscard]] std::expected<void, Error> append_all(
    std::expected<std::vector<T>, models::ModelError> listed, std::vector<SyncModel>& out) {
  if (!listed) return std::unexpected(Error::model(listed.error()));
  for (auto& record : *listed) out.push_back(SyncModel{SyncRecord(std::in_place_type<T>, std::move(record))});
  return {};
}

}  // namespace

// Gives each record id one candidate. Added carries only a model, Deleted only a state, Modified
// and Unmodified both; read_sync_dir and compute_sync_ops dereference the optionals on the
// strength of the kind alone, so this must hold for every candidate.
std::expected<std::vector<DbCandidate>, Error> db_candidates(models::ClientDbReader& db,
                                                             std::string_view workspace_id,
                                                             const std::filesystem::path& sync_dir) {
  std::vector<SyncModel> records;
  auto workspace = models::get_workspace(db, workspace_id);
  if (workspace) {
    records.push_back(SyncModel{std::move(*workspace)});
    std::expected<void, Error> listed = append_all(models::list_environments(db, workspace_id), records);
    if (listed) listed = append_all(models::list_folders(db, workspace_id), records);
    if (listed) listed = append_all(models::list_http_requests(db, workspace_id), records);
    if (listed) listed = append_all(models::list_grpc_requests(db, workspace_id), records);
    if (listed) listed = append_all(models::list_websocket_requests(db, workspace_id), records);
    if (!listed) return std::unexpected(std::move(listed.error()));
  } else if (workspace.error().kind() != models::ModelErrorKind::ModelNotFound) {
    return std::unexpected(Error::model(workspace.error()));
  }

  // Of two records or states with one id the later counts; the first place is kept.
  std::vector<SyncModel> unique;
  std::unordered_map<std::string, std::size_t> by_id;
  for (auto& record : records) {
    // unique.size() is the place the record takes if its id is new. For the ids A, B, A the result
    // is the second A followed by B.
    auto [it, inserted] = by_id.try_emplace(record.id(), unique.size());
    if (inserted) {
      unique.push_back(std::move(record));
    } else {
      unique[it->second] = std::move(record);
    }
  }

  auto states = models::list_sync_states(db, workspace_id, sync_dir);
  if (!states) return std::unexpected(Error::model(states.error()));
  std::unordered_map<std::string, models::SyncState> state_of;
  for (auto& state : *states) state_of.insert_or_assign(state.model_id, std::move(state));

  std::vector<DbCandidate> out;
  out.reserve(unique.size() + state_of.size());
  for (auto& record : unique) {
    auto state = state_of.find(record.id());
    // A private environment that still has a state is reported as Deleted, so its file goes away
    // while the record stays in the database. Without a state it is left out altogether.
    if (is_private_environment(record)) {
      if (state != state_of.end()) {
        out.push_back({DbCandidate::Kind::Deleted, std::nullopt, std::move(state->second)});
        state_of.erase(state);
      }
      continue;
    }
    if (state == state_of.end()) {
      out.push_back({DbCandidate::Kind::Added, std::move(record), std::nullopt});
      continue;
    }
    // Strictly later, so a record updated at the very moment of its last flush counts as
    // Unmodified.
    const auto kind = record.updated_at() > state->second.flushed_at ? DbCandidate::Kind::Modified
                                                                     : DbCandidate::Kind::Unmodified;
    out.push_back({kind, std::move(record), std::move(state->second)});
    // Used states are erased, so that what remains after the loop is exactly the states without a
    // record.
    state_of.erase(state);
  }
  for (auto& [id, state] : state_of) {
    out.push_back({DbCandidate::Kind::Deleted, std::nullopt, std::move(state)});
  }
  return out;
}

// Strict with tracked files and lenient with others. A tracked file that cannot be read or
// understood fails the whole call: left out, it would look deleted, and compute_sync_ops would
// delete the unmodified record that belongs to it. Other faulty files are skipped with a warning.
std::expected<std::vector<FsCandidate>, Error> read_sync_dir(
    const std::filesystem::path& dir, const std::vector<DbCandidate>& candidates,
    MissingDirectory missing, std::vector<std::string>* warnings) {
  // Said in the log and, when asked for, to the caller.
  auto skipping = [&](const std::filesystem::path& path, const std::string& why) {
    sync_log("sync").warn("Skipping invalid sync file {}: {}", shown_path(path), why);
    if (warnings != nullptr) warnings->push_back("Skipping invalid sync file " + shown_path(path) + ": " + why);
  };
  std::error_code ec;
  if (missing == MissingDirectory::Create) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::io(ec));
  } else if (!std::filesystem::exists(dir, ec)) {
    return std::unexpected(Error(ErrorKind::InvalidSyncDirectory, shown_path(dir)));
  }

  // Keyed by file name and pointing into `candidates`, which must not change during the call.
  // Files of Deleted candidates are deliberately untracked, because those candidates have no model
  // to compare with.
  std::unordered_map<std::string, const DbCandidate*> tracked;
  for (const auto& candidate : candidates) {
    if (candidate.kind == DbCandidate::Kind::Modified ||
        candidate.kind == DbCandidate::Kind::Unmodified) {
      tracked.insert_or_assign(candidate.state->rel_path, &candidate);
    }
  }

  std::vector<FsCandidate> out;
  // Lists the directory itself only; subdirectories are not entered.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error::io(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::io(ec));
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().native();
    auto found = tracked.find(name);
    const DbCandidate* track = found == tracked.end() ? nullptr : found->second;

    // What a killed write left is no sync file, whatever it holds; the next apply removes it.
    if (track == nullptr && files::parse_temporary_name(name)) continue;

    // symlink_status does not follow links, so a link to a regular file is not taken as one.
    // Untracked entries of this sort, subdirectories included, are passed over without a warning.
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(Error::io(ec));
    if (type != std::filesystem::file_type::regular) {
      if (track != nullptr) return std::unexpected(invalid_file(path, "expected a regular sync file"));
      continue;
    }

    auto bytes = detail::read_whole_file(path);
    if (!bytes) {
      const Error error = Error::io(bytes.error());
      if (track != nullptr) return std::unexpected(invalid_file(path, error.message()));
      skipping(path, error.message());
      continue;
    }
    // A tracked file whose bytes are those of its last write or read holds the record that was
    // checked then; the decision needs only its checksum, so it is not parsed again.
    if (track != nullptr) {
      std::string checksum = sync_checksum(*bytes);
      if (checksum == track->state->checksum) {
        // The model is copied from the database and need not match the file when the record was
        // Modified. compute_sync_ops compares checksums before it looks at the file's updated_at,
        // so the copy does not affect its decision.
        out.push_back(FsCandidate{*track->model, name, std::move(checksum)});
        continue;
      }
    }
    // Three outcomes: an error for a file that cannot be read as a model, an empty optional for
    // one that holds no Quib model, and a model.
    std::expected<std::optional<SyncFileModel>, Error> read =
        sync_model_from_file_bytes(*bytes, path);
    if (!read) {
      if (track != nullptr) return std::unexpected(invalid_file(path, read.error().message()));
      skipping(path, read.error().message());
      continue;
    }
    if (!read->has_value()) {
      if (track != nullptr) {
        return std::unexpected(invalid_file(path, "file does not contain a Quib model"));
      }
      // Some other file that happens to lie in the directory, so no warning is given.
      continue;
    }
    SyncFileModel& file = **read;
    // Unknown members do not reject a file; they go only to a caller that asked for warnings, not
    // to the log.
    if (warnings != nullptr) {
      for (const auto& unknown : file.unknown_members) warnings->push_back(shown_path(path) + ": " + unknown);
    }
    if (track != nullptr) {
      const models::SyncState& state = *track->state;
      // If the id in a tracked file changed from A to B, A would have no file and B no record, and
      // the sync would delete A and create B. The call fails instead.
      if (file.model.id() != state.model_id) {
        return std::unexpected(invalid_file(
            path, "expected model ID " + state.model_id + ", found " + file.model.id()));
      }
      // calculate_sync_ops later drops files of other workspaces, so without this check a tracked
      // file with a changed workspace would look deleted and take its record with it.
      if (file.model.workspace_id() != state.workspace_id) {
        return std::unexpected(invalid_file(path, "expected workspace ID " + state.workspace_id +
                                                      ", found " + file.model.workspace_id()));
      }
      // The variant index stands for the record type: an id that belonged to a folder must not
      // come back as a request.
      if (file.model.record.index() != track->model->record.index()) {
        return std::unexpected(invalid_file(path, "model type does not match the tracked model"));
      }
    }
    out.push_back(FsCandidate{std::move(file.model), name, std::move(file.checksum)});
  }
  return out;
}

// Decides from the two lists alone, without touching disk or database. The operations come out in
// no particular order, since both maps are unordered.
std::vector<SyncOp> compute_sync_ops(const std::vector<DbCandidate>& db,
                                     const std::vector<FsCandidate>& fs) {
  std::unordered_map<std::string, const DbCandidate*> db_by_id;
  for (const auto& candidate : db) {
    const std::string& id = candidate.kind == DbCandidate::Kind::Deleted ? candidate.state->model_id
                                                                         : candidate.model->id();
    db_by_id.insert_or_assign(id, &candidate);
  }
  std::unordered_map<std::string, const FsCandidate*> fs_by_id;
  // If two files carry the same id, the one listed later counts, and the listing order of a
  // directory is unspecified.
  for (const auto& file : fs) fs_by_id.insert_or_assign(file.model.id(), &file);

  std::vector<SyncOp> ops;
  for (const auto& [id, candidate] : db_by_id) {
    auto file_it = fs_by_id.find(id);
    const FsCandidate* file = file_it == fs_by_id.end() ? nullptr : file_it->second;
    switch (candidate->kind) {
      // Without a state there is nothing to compare with, so the database record is written
      // whether or not a file already carries its id.
      case DbCandidate::Kind::Added: ops.push_back(SyncOpFsCreate{*candidate->model}); break;
      case DbCandidate::Kind::Deleted:
        // Whether a file was found decides if apply_sync_ops unlinks anything or just drops the
        // state.
        ops.push_back(SyncOpFsDelete{*candidate->state,
                                     file ? std::optional<FsCandidate>(*file) : std::nullopt});
        break;
      case DbCandidate::Kind::Modified:
        // Both changed: the file wins only when its record is strictly newer; a tie goes to
        // the database.
        if (file != nullptr && file->checksum != candidate->state->checksum &&
            candidate->model->updated_at() < file->model.updated_at()) {
          ops.push_back(SyncOpDbUpdate{*candidate->state, *file});
        } else {
          // Reached when the file is missing, unchanged or not newer. With the record updated at
          // 10:00, an edited file from 10:05 wins above, while one from 10:00 is overwritten here;
          // a missing file is written anew.
          ops.push_back(SyncOpFsUpdate{*candidate->model, *candidate->state});
        }
        break;
      case DbCandidate::Kind::Unmodified:
        // The record did not change since the last sync but its file is gone, which is taken as a
        // deletion by the user.
        if (file == nullptr) {
          ops.push_back(SyncOpDbDelete{*candidate->model, *candidate->state});
        } else if (file->checksum != candidate->state->checksum) {
          ops.push_back(SyncOpDbUpdate{*candidate->state, *file});
        }
        break;
    }
  }
  // Files whose id has neither a record nor a state become new records.
  for (const auto& [id, file] : fs_by_id) {
    if (!db_by_id.contains(id)) ops.push_back(SyncOpDbCreate{*file});
  }
  return ops;
}

std::expected<std::vector<SyncOp>, Error> calculate_sync_ops(models::ClientDbReader& db,
                                                             std::string_view workspace_id,
                                                             const std::filesystem::path& sync_dir,
                                                             std::vector<std::string>* warnings) {
  std::error_code ec;
  // status follows links, so the sync directory may itself be a symbolic link.
  const auto examined = std::filesystem::status(sync_dir, ec);
  if (ec || !std::filesystem::exists(examined)) return std::unexpected(Error(ErrorKind::InvalidSyncDirectory, shown_path(sync_dir)));
  auto candidates = db_candidates(db, workspace_id, sync_dir);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // Never created here: a directory that went away between the check and the listing (an
  // unmounted drive) would otherwise read as one whose every file was deleted.
  auto files = read_sync_dir(sync_dir, *candidates, MissingDirectory::Fail, warnings);
  if (!files) return std::unexpected(std::move(files.error()));
  // Only untracked files can be dropped here, because read_sync_dir has already failed for a
  // tracked file that names another workspace.
  std::erase_if(*files, [&](const FsCandidate& f) { return f.model.workspace_id() != workspace_id; });
  return compute_sync_ops(*candidates, *files);
}

std::expected<std::vector<SyncOp>, Error> calculate_sync_ops_fs(const std::filesystem::path& dir,
                                                                std::vector<std::string>* warnings) {
  // With no candidates no file is tracked, so faulty ones are skipped instead of failing the call,
  // and each id that was read becomes a database create.
  auto files = read_sync_dir(dir, {}, MissingDirectory::Create, warnings);
  if (!files) return std::unexpected(std::move(files.error()));
  return compute_sync_ops({}, *files);
}

}  // namespace quib::sync
