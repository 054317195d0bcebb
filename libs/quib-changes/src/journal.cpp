/*
 * Writes, reads and prunes `model_changes` through cached statements, and keeps the offset that
 * puts the boot's clock on the scale of `clock_ms`. `start_clock` settles that offset in row 1 of
 * `journal_clock`; `append` and `prune_before` then add it in SQL to a plain boot time, so both
 * count on the same scale. Reads go by id alone and do not depend on the clock. Errors from the
 * database are handed up as they came, and no function here begins or ends a transaction.
 */
#include "quib/changes/journal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>

#include "quib/database/sqlite.hpp"

namespace quib::changes {
namespace {

// The insert of `rows` rows (1 to kRowsPerInsert), made once for each count. Each row's
// `clock_ms` is the boot's clock bound with it plus the boot's offset (a subquery that does not
// depend on the row, so SQLite reads it once a statement).
const database::StatementKey& insert_of(std::size_t rows) {
  // Built on the first call and not changed afterwards, so the references handed out stay valid.
  static const std::vector<database::StatementKey> keys = [] {
    std::vector<database::StatementKey> made;
    // The text grows by one row of six placeholders each round, so the key made in round n inserts
    // n rows: two rows take 12 parameters.
    std::string text =
        "INSERT INTO model_changes (model, model_id, change, update_source, payload, clock_ms) VALUES ";
    for (std::size_t n = 1; n <= kRowsPerInsert; ++n) {
      if (n > 1) text += ", ";
      text += "(?, ?, ?, ?, ?, ? + (SELECT offset_ms FROM journal_clock WHERE id = 1))";
      made.emplace_back(text);
    }
    return made;
  }();
  // The index is unchecked, so `rows` must not be 0; `append` calls this only while entries are
  // left.
  return keys[rows - 1];
}

// Binds `values` from index 1 on.
std::expected<void, database::Error> bind_all(database::Statement& statement,
                                              std::initializer_list<database::Value> values) {
  int index = 1;
  for (const database::Value& value : values) {
    if (auto bound = statement.bind(index++, value); !bound) return std::unexpected(std::move(bound.error()));
  }
  return {};
}

// The first column of the statement's one row as an integer.
std::expected<std::int64_t, database::Error> step_integer(database::Statement& statement,
                                                          const char* what) {
  auto step = statement.step();
  if (!step) return std::unexpected(std::move(step.error()));
  const database::Row row = statement.row();
  // No row at all is reported the same way as a value of another type, NULL included.
  if (!*step || row.type(0) != database::ColumnType::Integer) {
    return std::unexpected(database::Error::sql(std::string("Invalid column type in ") + what));
  }
  return row.int64(0);
}

}  // namespace

std::chrono::milliseconds boot_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

std::string current_boot_id() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  // If the file could not be opened, getline fails as well and the stream tests false.
  return file ? id : std::string();
}

std::expected<void, database::Error> start_clock(database::Connection& connection,
                                                 std::string_view boot_id,
                                                 std::chrono::milliseconds boot_now,
                                                 std::chrono::system_clock::time_point wall_now) {
  static const database::StatementKey kStored(
      "SELECT offset_ms FROM journal_clock WHERE id = 1 AND boot_id = ?1 AND boot_id <> ''");
  auto stored = connection.cached(kStored);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto bound = bind_all(**stored, {database::Value(std::string(boot_id))}); !bound) return bound;
  // Only whether a row comes back matters here; the stored offset is not read.
  auto same_boot = (*stored)->step();
  if (!same_boot) return std::unexpected(std::move(same_boot.error()));
  if (*same_boot) return {};  // a restart within the boot: the clock goes on as it was

  static const database::StatementKey kNewest("SELECT COALESCE(MAX(clock_ms), 0) FROM model_changes");
  auto newest_statement = connection.cached(kNewest);
  if (!newest_statement) return std::unexpected(std::move(newest_statement.error()));
  auto newest = step_integer(**newest_statement, "model_changes row");
  if (!newest) return std::unexpected(std::move(newest.error()));
  const std::int64_t wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
  // Chosen so that offset plus boot time gives the starting clock. With the newest row at 50000, a
  // system clock of 20000 and a boot time of 10, the clock starts at 50001 and the offset is
  // 49991; a system clock of 100000 would win instead and give 99990.
  const std::int64_t offset = std::max(wall_ms, *newest + 1) - boot_now.count();

  // The upsert on id 1 keeps a single row, the one the subqueries of the insert and the prune look
  // up.
  static const database::StatementKey kSet(
      "INSERT INTO journal_clock (id, boot_id, offset_ms) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET boot_id = excluded.boot_id, offset_ms = excluded.offset_ms");
  auto set = connection.cached(kSet);
  if (!set) return std::unexpected(std::move(set.error()));
  if (auto bound = bind_all(**set, {database::Value(std::string(boot_id)), database::Value(offset)}); !bound) {
    return bound;
  }
  if (auto step = (*set)->step(); !step) return std::unexpected(std::move(step.error()));
  return {};
}

std::expected<void, database::Error> append(database::Connection& connection,
                                            std::span<const JournalEntry> entries) {
  // Read once, so all rows of one call carry the same stamp however many statements they take.
  const database::Value stamp(boot_clock_now().count());
  while (!entries.empty()) {
    // 35 entries go as one statement of 32 rows and one of 3.
    const std::size_t rows = std::min(kRowsPerInsert, entries.size());
    auto statement = connection.cached(insert_of(rows));
    if (!statement) return std::unexpected(std::move(statement.error()));
    // Runs on across the rows of a statement: the first entry takes parameters 1 to 6, the second
    // 7 to 12.
    int index = 1;
    for (const JournalEntry& entry : entries.first(rows)) {
      // The order must match the insert's column list, with the stamp bound last.
      for (std::string_view text :
           {entry.model, entry.model_id, std::string_view(entry.change),
            std::string_view(entry.update_source), std::string_view(entry.payload)}) {
        if (auto bound = (*statement)->bind_unowned_text(index++, text); !bound) {
          return std::unexpected(std::move(bound.error()));
        }
      }
      if (auto bound = (*statement)->bind(index++, stamp); !bound) return std::unexpected(std::move(bound.error()));
    }
    if (auto step = (*statement)->step(); !step) return std::unexpected(std::move(step.error()));
    entries = entries.subspan(rows);
  }
  return {};
}

std::expected<std::vector<JournalRow>, database::Error> read_since(
    database::Connection& connection, std::int64_t after_id, std::int64_t limit) {
  // No payloads can add up to more than this budget, so the page is never cut and dropping its
  // flag loses nothing.
  auto page = read_page(connection, after_id, limit, std::numeric_limits<std::size_t>::max());
  if (!page) return std::unexpected(std::move(page.error()));
  return std::move(page->rows);
}

std::expected<JournalPage, database::Error> read_page(
    database::Connection& connection, std::int64_t after_id, std::int64_t limit,
    std::size_t max_payload_bytes,
    const std::function<bool(std::string_view update_source)>& wants_payload) {
  static const database::StatementKey kSince(
      "SELECT id, created_at, payload, update_source FROM model_changes "
      "WHERE id > ?1 ORDER BY id ASC LIMIT ?2");
  auto statement = connection.cached(kSince);
  if (!statement) return std::unexpected(std::move(statement.error()));
  database::Statement& query = **statement;
  int index = 1;
  for (const database::Value& value : {database::Value(after_id), database::Value(limit)}) {
    if (auto bound = query.bind(index++, value); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  JournalPage page;
  std::size_t payload_bytes = 0;
  while (true) {
    auto step = query.step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) break;
    const database::Row row = query.row();
    // Checked before the filter, so a malformed row fails the whole read even if the reader would
    // have turned it down.
    if (row.type(0) != database::ColumnType::Integer || row.type(1) != database::ColumnType::Text ||
        row.type(2) != database::ColumnType::Text || row.type(3) != database::ColumnType::Text) {
      return std::unexpected(database::Error::sql("Invalid column type in model_changes row"));
    }
    const std::string_view source = row.text(3);
    if (wants_payload && !wants_payload(source)) {
      // The row is still returned, so that a reader taking its next cursor from the last row moves
      // past it. It also uses up one row of the limit, which SQL applies.
      page.rows.push_back({row.int64(0), std::string(row.text(1)), {}, std::string(source), false});
      continue;
    }
    const std::string_view payload = row.text(2);
    // The inner min keeps the unsigned subtraction from wrapping once an oversized first row has
    // passed the budget: with a budget of 2 and a first payload of 4 bytes, 0 bytes remain and the
    // next non-empty payload cuts the page. Rows turned down count as rows here, so an oversized
    // payload behind one waits for the next read, where it comes first.
    if (!page.rows.empty() && payload.size() > max_payload_bytes - std::min(payload_bytes, max_payload_bytes)) {
      page.cut = true;
      break;
    }
    payload_bytes += payload.size();
    page.rows.push_back({row.int64(0), std::string(row.text(1)), std::string(payload), std::string(source)});
  }
  return page;
}

std::expected<std::int64_t, database::Error> last_id(database::Connection& connection) {
  // MAX over an empty table is NULL, which `step_integer` would reject; COALESCE makes it 0.
  static const database::StatementKey kLast("SELECT COALESCE(MAX(id), 0) FROM model_changes");
  auto statement = connection.cached(kLast);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return step_integer(**statement, "model_changes row");
}

std::expected<std::int64_t, database::Error> prune_before(database::Connection& connection,
                                                          std::chrono::milliseconds boot_before,
                                                          std::int64_t limit) {
  // The offset is added to the bound, not taken from the column, which leaves `clock_ms` bare for
  // its index. With an offset of 299990 and a bound of 1000, rows below 300990 go and one at
  // exactly 300990 stays. The limit sits in the subquery because SQLite accepts it on DELETE
  // itself only when built with that option.
  static const database::StatementKey kPruneBefore(
      "DELETE FROM model_changes WHERE id IN "
      "(SELECT id FROM model_changes WHERE clock_ms < ?1 + (SELECT offset_ms FROM journal_clock WHERE id = 1) "
      "LIMIT ?2)");
  auto statement = connection.cached(kPruneBefore);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = bind_all(**statement, {database::Value(boot_before.count()), database::Value(limit)}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto step = (*statement)->step(); !step) return std::unexpected(std::move(step.error()));
  // Read straight after the delete, before another write on this connection can replace the count.
  return connection.changes();
}

}  // namespace quib::changes
