// What the three kinds of send history share: trimming a request's entries to kHistoryKeep
// before a store, and removing every entry of a request or a workspace row by row.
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
#include "quib/models/client_db.hpp"
#include "quib/models/queries/send_history.hpp"

namespace quib::models::history {

// The request's entries other than the one with id ?3 from position ?2 on, newest first. The
// position is found through the (request_id, created_at) index, so the cost follows the
// request's own entries, not the whole history.
inline std::string prune_text(const RecordKind& kind) {
  return "SELECT * FROM \"" + std::string(kind.table) +
         "\" WHERE \"request_id\" = ?1 AND \"id\" <> ?3 ORDER BY \"created_at\" DESC LIMIT -1 OFFSET ?2";
}

inline std::string delete_by_id_text(const RecordKind& kind) {
  return "DELETE FROM \"" + std::string(kind.table) + "\" WHERE \"id\" = ?1";
}

// Deletes the entries of `record`'s request past the kHistoryKeep - 1 newest others, before the
// record is stored: it makes the kHistoryKeep-th. The record itself is kept and not counted
// among the others: an update of an old entry must not delete the row it is about to write, and
// an update of a kept one (a call closing its record) deletes nothing. Each entry deleted is
// journalled, newest first, after a debug line "<what> <id>", then handed to `removed(entry)`
// for what it owned outside the table (its bodies). The entries are read, then deleted by id:
// a `DELETE ... RETURNING` makes SQLite build and drop a temporary table each time, which cost
// more than the rest of the send's first write.
template <class T, class Removed>
[[nodiscard]] std::expected<void, ModelError> prune(ClientDb& db, const T& record,
                                                    const UpdateSource& source,
                                                    spdlog::logger& log, std::string_view what,
                                                    Removed&& removed) {
  static const database::StatementKey kPruned(prune_text(record_kind<T>()));
  static const database::StatementKey kDelete(delete_by_id_text(record_kind<T>()));
  database::Transaction& transaction = db.db().transaction();
  if (auto open = transaction.check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  auto statement = queries::bound_statement(
      transaction.connection(), kPruned,
      {record.request_id, static_cast<std::int64_t>(kHistoryKeep - 1), record.id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto entries = DbContext::collect_rows<T>(**statement);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (T& entry : *entries) {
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
