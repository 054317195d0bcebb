// What the three kinds of send history share: trimming a request's entries to kHistoryKeep
// before a store, and removing every entry of a request or a workspace row by row.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <spdlog/logger.h>

#include "quib/models/client_db.hpp"
#include "quib/models/queries/send_history.hpp"

namespace quib::models::history {

// Deletes the entries of `record`'s request from position kHistoryKeep on (newest first), each
// through `remove(entry)` after a debug line "<what> <id>". The record itself is skipped: an
// update of an old entry must not delete the row it is about to write.
template <class T, class Remove>
[[nodiscard]] std::expected<void, ModelError> prune(ClientDb& db, const T& record,
                                                    spdlog::logger& log, std::string_view what,
                                                    Remove&& remove) {
  auto entries = db.db().find_many<T>("request_id", record.request_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (std::size_t i = kHistoryKeep - 1; i < entries->size(); ++i) {
    const T& entry = (*entries)[i];
    if (!record.id.empty() && entry.id == record.id) continue;
    log.debug("{} {}", what, entry.id);
    if (auto removed = remove(entry); !removed) return std::unexpected(std::move(removed.error()));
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
