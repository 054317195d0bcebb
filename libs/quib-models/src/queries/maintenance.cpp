// The record work of the start-up maintenance: closing what the previous run left open, and
// finding stored bodies whose HTTP response is gone. Not journalled.
#include "quib/models/queries/maintenance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/models/init.hpp"
#include "quib/models/recording.hpp"

namespace quib::models {
namespace {

constexpr std::string_view kClosed = "closed";

// Runs a statement of close_unfinished_text: a row left open was cut off by a crash or a stop,
// so what it recorded may be short and must not read as a complete success; `error` says so,
// after any error the row already carries.
std::expected<void, ModelError> close_unfinished(ClientDb& db, const database::StatementKey& key,
                                                 std::string_view error) {
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  return queries::run_statement(db.db().transaction().connection(), key,
                                {std::string(kClosed), std::string(error)});
}

// The condition is written out, not bound: only then can SQLite match it to the partial index
// of unfinished entries and leave the closed history unread.
std::string close_unfinished_text(std::string_view table) {
  return "UPDATE " + std::string(table) +
         " SET state = ?1, error = CASE WHEN error IS NULL OR error = '' THEN ?2 "
         "ELSE error || '; ' || ?2 END WHERE state <> 'closed'";
}

// Every stored response id, ascending: one read of the primary key's index. Only the key is
// read, so a row that no longer reads as a record still counts as there.
std::expected<std::vector<std::string>, ModelError> stored_response_ids(
    database::Connection& connection) {
  static const database::StatementKey kIds("SELECT id FROM http_responses ORDER BY id");
  auto statement = queries::bound_statement(connection, kIds, {});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::string> ids;
  while (true) {
    auto step = (*statement)->step();
    if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
    if (!*step) break;
    ids.emplace_back((*statement)->row().text(0));
  }
  // The index's order is byte order, as the search below needs; this only guards that.
  if (!std::ranges::is_sorted(ids)) std::ranges::sort(ids);
  return ids;
}

bool is_stored(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::binary_search(ids, id);
}

// A body id's owning response: the text before its first ".".
std::string_view owner_of(std::string_view body_id) {
  return body_id.substr(0, body_id.find('.'));
}

std::expected<std::vector<std::string>, ModelError> stored_body_ids(BlobManager& blobs) {
  // The listing connection goes back before the blob transaction takes the write one.
  auto connection = blobs.read_pool().get();
  if (!connection) return std::unexpected(model_error(std::move(connection.error())));
  return BlobContext(connection->get()).list_body_ids();
}

// Deletes, in one blob transaction, the bodies of `body_ids` whose owner is not stored; gives
// how many went.
std::expected<std::uint64_t, ModelError> delete_orphan_blobs(
    BlobManager& blobs, const std::vector<std::string>& body_ids,
    const std::vector<std::string>& ids) {
  std::vector<std::string_view> orphans;
  for (const std::string& body_id : body_ids) {
    if (!is_stored(ids, owner_of(body_id))) orphans.push_back(body_id);
  }
  auto deleted = blobs.with_tx([&](BlobWriteContext& blob) -> std::expected<void, ModelError> {
    for (const std::string_view body_id : orphans) {
      if (auto done = blob.delete_chunks(body_id); !done) return done;
    }
    return {};
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return orphans.size();
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names of the regular files directly inside `dir` that are UTF-8, in listing order; none
// when it cannot be read, and what was read before an entry that could not be. The listing's
// own file types spare a status call per file; only an entry of unknown type gets one.
std::vector<std::string> body_file_names(const std::filesystem::path& dir,
                                         const std::stop_token& stop) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return names;
  while (!stop.stop_requested()) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status{};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      type = S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // A link is not a body file, whatever it points at.
    if (type != DT_REG) continue;
    std::string name(entry->d_name);
    if (codec::is_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

// When the file's status last changed (its creation, a write, a rename); none when it cannot be
// read.
std::optional<std::chrono::system_clock::time_point> status_changed(
    const std::filesystem::path& file) {
  struct stat status{};
  if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(status.st_ctim.tv_sec) +
                           std::chrono::nanoseconds(status.st_ctim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

std::expected<void, ModelError> cancel_pending_http_responses(ClientDb& db) {
  static const database::StatementKey kUpdate(close_unfinished_text("http_responses"));
  return close_unfinished(db, kUpdate, kInterruptedResponseError);
}

std::expected<void, ModelError> cancel_pending_grpc_connections(ClientDb& db) {
  static const database::StatementKey kUpdate(close_unfinished_text("grpc_connections"));
  return close_unfinished(db, kUpdate, kInterruptedGrpcError);
}

std::expected<void, ModelError> cancel_pending_websocket_connections(ClientDb& db) {
  static const database::StatementKey kUpdate(close_unfinished_text("websocket_connections"));
  return close_unfinished(db, kUpdate, kInterruptedWebsocketError);
}

std::expected<std::uint64_t, ModelError> cleanup_orphan_blobs(ClientDb& db, BlobManager& blobs) {
  auto body_ids = stored_body_ids(blobs);
  if (!body_ids) return std::unexpected(std::move(body_ids.error()));
  auto ids = stored_response_ids(db.db().transaction().connection());
  if (!ids) return std::unexpected(std::move(ids.error()));
  return delete_orphan_blobs(blobs, *body_ids, *ids);
}

std::expected<std::uint64_t, ModelError> cleanup_orphans(
    ClientDb& db, BlobManager& blobs, const std::filesystem::path& responses_dir) {
  auto body_ids = stored_body_ids(blobs);
  if (!body_ids) return std::unexpected(std::move(body_ids.error()));
  // The write transaction holds every other writer off, so the ids read once stay true.
  auto ids = stored_response_ids(db.db().transaction().connection());
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto removed = delete_orphan_blobs(blobs, *body_ids, *ids);
  if (!removed) return removed;
  for (const std::string& name : body_file_names(responses_dir, {})) {
    if (is_stored(*ids, name)) continue;
    std::error_code error;
    if (std::filesystem::remove(responses_dir / name, error) && !error) ++*removed;
  }
  return removed;
}

std::expected<std::uint64_t, ModelError> sweep_orphan_bodies(
    QueryManager& queries, BlobManager& blobs, const std::filesystem::path& responses_dir,
    std::chrono::system_clock::time_point keep_changed_since, std::stop_token stop) {
  // Both listings first, then the ids: see the header for why that order makes it safe. A
  // stop is looked at between the steps too, so a short-lived program is not held up by them.
  if (stop.stop_requested()) return 0;
  auto body_ids = stored_body_ids(blobs);
  if (!body_ids) return std::unexpected(std::move(body_ids.error()));
  const std::vector<std::string> names = body_file_names(responses_dir, stop);
  if (stop.stop_requested()) return 0;
  std::vector<std::string> ids;
  {
    auto reader = queries.connect();
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto read = stored_response_ids(reader->connection());
    if (!read) return std::unexpected(std::move(read.error()));
    ids = std::move(*read);
  }
  std::uint64_t removed = 0;
  if (!body_ids->empty() && !stop.stop_requested()) {
    auto deleted = delete_orphan_blobs(blobs, *body_ids, ids);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    removed += *deleted;
  }
  for (const std::string& name : names) {
    if (stop.stop_requested()) break;
    if (is_stored(ids, name)) continue;
    const std::filesystem::path file = responses_dir / name;
    const auto changed = status_changed(file);
    if (!changed || *changed >= keep_changed_since) continue;
    std::error_code error;
    if (std::filesystem::remove(file, error) && !error) ++removed;
  }
  return removed;
}

}  // namespace quib::models
