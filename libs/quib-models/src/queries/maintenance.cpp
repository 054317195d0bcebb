// The record work of the start-up maintenance: closing what the previous run left open, and
// finding stored bodies whose HTTP response is gone. Not journalled.
#include "quib/models/queries/maintenance.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "bind.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/models/init.hpp"

namespace quib::models {
namespace {

constexpr std::string_view kClosed = "closed";

// The condition is written out, not bound: only then can SQLite match it to the partial index
// of unfinished entries and leave the closed history unread.
std::expected<void, ModelError> close_all(DbWriteContext& db, const database::StatementKey& key) {
  if (auto open = db.transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  return queries::run_statement(db.transaction().connection(), key, {std::string(kClosed)});
}

// Whether a response with this id is stored. Only the key is read, so a row that no longer
// reads as a record still counts as there.
std::expected<bool, ModelError> response_stored(database::Connection& connection,
                                                std::string_view id) {
  static const database::StatementKey kExists("SELECT 1 FROM http_responses WHERE id = ?1");
  auto statement = queries::bound_statement(connection, kExists, {std::string(id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto step = (*statement)->step();
  if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  return *step;
}

}  // namespace

std::expected<void, ModelError> cancel_pending_http_responses(ClientDb& db) {
  static const database::StatementKey kUpdate(
      "UPDATE http_responses SET state = ?1 WHERE state <> 'closed'");
  return close_all(db.db(), kUpdate);
}

std::expected<void, ModelError> cancel_pending_grpc_connections(ClientDb& db) {
  static const database::StatementKey kUpdate(
      "UPDATE grpc_connections SET state = ?1 WHERE state <> 'closed'");
  return close_all(db.db(), kUpdate);
}

std::expected<void, ModelError> cancel_pending_websocket_connections(ClientDb& db) {
  static const database::StatementKey kUpdate(
      "UPDATE websocket_connections SET state = ?1 WHERE state <> 'closed'");
  return close_all(db.db(), kUpdate);
}

std::expected<std::uint64_t, ModelError> cleanup_orphan_blobs(ClientDb& db, BlobManager& blobs) {
  std::vector<std::string> orphans;
  {
    // The listing connection goes back before the blob transaction takes the write one.
    auto connection = blobs.read_pool().get();
    if (!connection) return std::unexpected(model_error(std::move(connection.error())));
    auto body_ids = BlobContext(connection->get()).list_body_ids();
    if (!body_ids) return std::unexpected(std::move(body_ids.error()));
    for (std::string& body_id : *body_ids) {
      const std::string_view owner = std::string_view(body_id).substr(0, body_id.find('.'));
      auto stored = response_stored(db.db().transaction().connection(), owner);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored) orphans.push_back(std::move(body_id));
    }
  }
  auto deleted = blobs.with_tx([&](BlobWriteContext& blob) -> std::expected<void, ModelError> {
    for (const std::string& body_id : orphans) {
      if (auto done = blob.delete_chunks(body_id); !done) return done;
    }
    return {};
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return orphans.size();
}

std::expected<std::uint64_t, ModelError> cleanup_orphans(
    ClientDb& db, BlobManager& blobs, const std::filesystem::path& responses_dir) {
  auto removed = cleanup_orphan_blobs(db, blobs);
  if (!removed) return removed;
  std::error_code error;
  std::filesystem::directory_iterator entries(responses_dir, error);
  if (error) return removed;  // no responses yet
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::filesystem::directory_entry& entry = *entries;
    // A link is not a body file, whatever it points at.
    const auto status = entry.symlink_status(error);
    if (error || !std::filesystem::is_regular_file(status)) continue;
    const std::string name = entry.path().filename().native();
    if (!codec::is_utf8(name)) continue;
    auto stored = response_stored(db.db().transaction().connection(), name);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) continue;
    if (std::filesystem::remove(entry.path(), error) && !error) ++*removed;
  }
  return removed;
}

}  // namespace quib::models
