// What the three kinds of send history share: trimming a request's entries to kHistoryKeep
// before a store and after a send's last write, and removing every entry of a request or a workspace row by row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

#include "bind.hpp"
#include "quib/checks/checks.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/queries/send_history.hpp"

namespace quib::models::history {

// Where position ?2 of the request's entries other than the one with id ?3 (none when empty)
// stands, newest first: its created_at and rowid. Found through the (request_id, created_at)
// index, so it costs the ?2 entries before it, however many the request has.
inline std::string prune_boundary_text(const RecordKind& kind) {
  return "SELECT \"created_at\", \"rowid\" FROM \"" + std::string(kind.table) +
         "\" WHERE \"request_id\" = ?1 AND \"id\" <> ?3 ORDER BY \"created_at\" DESC, \"rowid\" DESC "
         "LIMIT 1 OFFSET ?2";
}

// The request's ended entries other than the one with id ?2 from that position (created_at ?3,
// rowid ?4) on, newest first. The state is written out, so that an index of the ended entries
// alone (WHERE state = 'closed') can serve it: entries still running are then never read,
// however many there are, and the ended ones it reads are the ones deleted.
inline std::string prune_text(const RecordKind& kind) {
  return "SELECT * FROM \"" + std::string(kind.table) +
         "\" WHERE \"request_id\" = ?1 AND \"state\" = 'closed' AND \"id\" <> ?2 AND \"created_at\" <= ?3 "
         "AND NOT (\"created_at\" = ?3 AND \"rowid\" > ?4) ORDER BY \"created_at\" DESC, \"rowid\" DESC";
}

inline std::string delete_by_id_text(const RecordKind& kind) {
  return "DELETE FROM \"" + std::string(kind.table) + "\" WHERE \"id\" = ?1";
}

// Whether an entry's send, call or connection has ended: only then may a prune delete it. One
// still running writes its row again, and would find it gone ("Model not found").
template <class T>
bool ended(const T& entry) {
  return entry.state == decltype(entry.state)::Closed;
}

// Deletes the ended entries of `request_id` from position `from` on (newest first, counted from
// 0), other than the one with id `kept_id`; entries still running keep their positions but stay.
// Each entry deleted is journalled, newest first, after a debug line "<what> <id>", then handed
// to `removed(entry)` for what it owned outside the table (its bodies). The entries are read,
// then deleted by id: a `DELETE ... RETURNING` makes SQLite build and drop a temporary table
// each time, which cost more than the rest of the send's first write. The position is found
// first, then only the ended entries past it are read: reading every entry past it read back
// and decoded each one still running, so 10,000 open connections of one request cost each
// write of one of them 10,000 rows.
template <class T, class Removed>
[[nodiscard]] std::expected<void, ModelError> prune_from(ClientDb& db, const std::string& request_id,
                                                         const std::string& kept_id,
                                                         std::size_t from,
                                                         const UpdateSource& source,
                                                         spdlog::logger& log, std::string_view what,
                                                         Removed&& removed) {
  static const database::StatementKey kBoundary(prune_boundary_text(record_kind<T>()));
  static const database::StatementKey kPruned(prune_text(record_kind<T>()));
  static const database::StatementKey kDelete(delete_by_id_text(record_kind<T>()));
  database::Transaction& transaction = db.db().transaction();
  if (auto open = transaction.check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  std::string boundary_created;
  std::int64_t boundary_row = 0;
  {
    auto boundary = queries::bound_statement(transaction.connection(), kBoundary,
                                             {request_id, static_cast<std::int64_t>(from), kept_id});
    if (!boundary) return std::unexpected(std::move(boundary.error()));
    auto found = (*boundary)->step();
    if (!found) return std::unexpected(ModelError::sql_error(std::move(found.error().text)));
    if (!*found) return {};  // no more than `from` entries
    const database::Row row = (*boundary)->row();
    boundary_created = std::string(row.text(0));
    boundary_row = row.int64(1);
  }
  auto statement = queries::bound_statement(transaction.connection(), kPruned,
                                            {request_id, kept_id, boundary_created, boundary_row});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto entries = DbContext::collect_rows<T>(**statement);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (T& entry : *entries) {
    QUIB_CHECK(ended(entry));
    if (auto deleted = queries::run_statement(transaction.connection(), kDelete, {entry.id}); !deleted) {
      return deleted;
    }
    log.debug("{} {}", what, entry.id);
    removed(std::as_const(entry));
    if (auto journalled = db.journal_removed(std::move(entry), source); !journalled) {
      return journalled;
    }
  }
  return {};
}

// Before `record` is stored: the request's ended entries past the kHistoryKeep - 1 newest others
// go, as it makes the kHistoryKeep-th. The record itself is kept and not counted among the
// others: an update of an old entry must not delete the row it is about to write, and an update
// of a kept one deletes nothing.
template <class T, class Removed>
[[nodiscard]] std::expected<void, ModelError> prune(ClientDb& db, const T& record,
                                                    const UpdateSource& source,
                                                    spdlog::logger& log, std::string_view what,
                                                    Removed&& removed) {
  return prune_from<T>(db, record.request_id, record.id, kHistoryKeep - 1, source, log, what,
                       std::forward<Removed>(removed));
}

// After the last write of a send, call or connection (`record`, stored and ended): the request's
// ended entries past the kHistoryKeep newest go, the record itself among them. An entry kept
// past the cap while it ran goes here once it has ended, so nothing stays past the cap once
// every send of the request has ended.
template <class T, class Removed>
[[nodiscard]] std::expected<void, ModelError> prune_after_end(ClientDb& db, const T& record,
                                                              const UpdateSource& source,
                                                              spdlog::logger& log,
                                                              std::string_view what,
                                                              Removed&& removed) {
  return prune_from<T>(db, record.request_id, std::string(), kHistoryKeep, source, log, what,
                       std::forward<Removed>(removed));
}

// Journalled deletes of every entry whose `column` equals `value`, newest first; the first
// failure stops it. Gives how many were deleted.
template <class T>
[[nodiscard]] std::expected<std::uint64_t, ModelError> delete_all(ClientDb& db,
                                                                  std::string_view column,
                                                                  std::string_view value,
                                                                  const UpdateSource& source) {
  auto entries = db.db().find_many<T>(column, value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const T& entry : *entries) {
    if (auto removed = db.delete_row(entry, source); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  return entries->size();
}

template <class T>
[[nodiscard]] std::expected<void, ModelError> discard_count(
    std::expected<T, ModelError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace quib::models::history
