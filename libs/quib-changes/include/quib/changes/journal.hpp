// The change journal `model_changes`: one row for every journalled write, made inside the write's
// own transaction, so that a reader who was not told of a change at COMMIT (a window after a
// background task, sync, an import, a plugin) finds it there. This is the table's one home: its
// insert, its read after a cursor and its prune, with the row as read back and the reader's
// position (cursor.hpp). The store's write handle (`ClientDb`) calls the insert for each write.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/changes/cursor.hpp"
#include "quib/models/any_model.hpp"
#include "quib/models/error.hpp"

namespace quib::database {
class Connection;
}  // namespace quib::database

namespace quib::changes {

struct ModelChangeRow {
  std::int64_t id = 0;
  std::string created_at;  // as stored
  // A row whose payload text no longer reads carries the reason instead, so that one damaged
  // row is skipped by its reader rather than blocking every row after it.
  std::expected<models::ModelPayload, models::ModelError> payload;
};

// The journal rows of `payloads` in order (change, source and payload as compact JSON), many to
// a statement, on a connection inside the caller's write transaction. SqlError when an insert
// fails; what went before is left to the transaction's rollback.
[[nodiscard]] std::expected<void, models::ModelError> append(
    database::Connection& connection, std::span<const models::ModelPayload> payloads);

// At most `limit` rows after the cursor (`created_at`, `id`), oldest first. Fails only when the
// statement fails; a row whose payload does not read comes back with its error.
[[nodiscard]] std::expected<std::vector<ModelChangeRow>, models::ModelError> read_since(
    database::Connection& connection, std::string_view created_at, std::int64_t id,
    std::int64_t limit);

// Deletes the rows written more than `hours` hours ago; gives how many. Not itself journalled.
[[nodiscard]] std::expected<std::int64_t, models::ModelError> prune(
    database::Connection& connection, std::int64_t hours);

}  // namespace quib::changes
