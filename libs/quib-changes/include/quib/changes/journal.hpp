// The change journal `model_changes`: one row for every journalled write, made inside the write's
// own transaction, so that a reader who was not told of a change at COMMIT (a window after a
// background task, sync, an import, a plugin) finds it there. This is the table's one home: its
// insert, its read after a cursor and its prune, with the reader's position (cursor.hpp). The
// journal keeps its rows as text and knows nothing of the records: the store (`ClientDb`) encodes
// each write's payload into an entry and decodes the payloads it reads back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/changes/cursor.hpp"
#include "quib/database/error.hpp"

namespace quib::database {
class Connection;
}  // namespace quib::database

namespace quib::changes {

// One row to insert. The texts are bound as they are, without copies, so they must stay alive
// until append returns.
struct JournalEntry {
  std::string_view model;     // the record's tag, "folder"
  std::string_view model_id;
  std::string change;         // compact JSON
  std::string update_source;  // compact JSON
  std::string payload;        // compact JSON
};

// Rows one insert statement carries at most. A writer that encodes its entries this many at a
// time holds no more than one statement's text at once.
inline constexpr std::size_t kRowsPerInsert = 32;

// A row as read back, its texts as stored.
struct JournalRow {
  std::int64_t id = 0;
  std::string created_at;
  std::string payload;
  std::string update_source;
  bool payload_read = true;  // false: a reader turned it down by its source (read_page)
};

// A read that may stop short of its row limit at a byte budget.
struct JournalPage {
  std::vector<JournalRow> rows;
  // Whether the read stopped at the budget, leaving rows within the limit for the next read.
  bool cut = false;
};

// Inserts `entries` in order, many to a statement, on a connection inside the caller's write
// transaction. The statement's SqlError when an insert fails; what went before is left to the
// transaction's rollback.
[[nodiscard]] std::expected<void, database::Error> append(database::Connection& connection,
                                                          std::span<const JournalEntry> entries);

// At most `limit` rows whose id is greater than `after_id`, in id order (the order of their
// commits), through the primary key. An SqlError when the statement fails or a row's columns are
// not of the table's types.
[[nodiscard]] std::expected<std::vector<JournalRow>, database::Error> read_since(
    database::Connection& connection, std::int64_t after_id, std::int64_t limit);

// The same, stopping before the row whose payload would bring the payloads read past
// `max_payload_bytes` (the first row is read whatever its size): a reader that sends what it
// reads on holds a bounded amount however large the rows. A row whose update source
// `wants_payload` (when given) turns down comes back with an empty payload, not counted: a
// reader that passes over some rows neither copies nor holds their payloads.
[[nodiscard]] std::expected<JournalPage, database::Error> read_page(
    database::Connection& connection, std::int64_t after_id, std::int64_t limit, std::size_t max_payload_bytes,
    const std::function<bool(std::string_view update_source)>& wants_payload = {});

// The id of the newest row, 0 for an empty journal: a reader that starts here reads what is
// committed from now on.
[[nodiscard]] std::expected<std::int64_t, database::Error> last_id(database::Connection& connection);

// ---- the clock a row's age is counted on ----
// The system clock steps (NTP, a user setting the time, a resume) and `created_at` follows it: a
// prune by it took rows written while the clock was an hour back within the minute. Each row
// also keeps `clock_ms`, the boot's clock when it was written plus an offset kept for the boot
// (the table `journal_clock`), and the prune counts on that.

// CLOCK_BOOTTIME in milliseconds: never steps, counts a suspend, starts over at each boot.
[[nodiscard]] std::chrono::milliseconds boot_clock_now();

// This boot's id (the kernel's boot_id); "" when it cannot be read.
[[nodiscard]] std::string current_boot_id();

// Sets the journal's clock at start-up, inside the caller's write transaction. Within the boot
// the stored offset stays, so a restart goes on counting where the last run stopped, whatever the
// system clock did meanwhile. On a new boot (or an id of "") the clock starts at `wall_now`, or
// just past the newest row when that is later (a system clock that was ahead), so no row's age
// counts backwards.
[[nodiscard]] std::expected<void, database::Error> start_clock(database::Connection& connection,
                                                               std::string_view boot_id,
                                                               std::chrono::milliseconds boot_now,
                                                               std::chrono::system_clock::time_point wall_now);

// Deletes at most `limit` of the rows written before `boot_before` on the boot's clock (see
// boot_clock_now), found through the index on `clock_ms`; gives how many. Not itself journalled.
// A caller that prunes while others write runs one such batch per transaction, so no writer
// waits long.
[[nodiscard]] std::expected<std::int64_t, database::Error> prune_before(
    database::Connection& connection, std::chrono::milliseconds boot_before, std::int64_t limit);

}  // namespace quib::changes
