#include "quib/changes/journal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "quib/database/sqlite.hpp"

namespace quib::changes {
namespace {

// The insert of `rows` rows (1 to kRowsPerInsert), made once for each count.
const database::StatementKey& insert_of(std::size_t rows) {
  static const std::vector<database::StatementKey> keys = [] {
    std::vector<database::StatementKey> made;
    std::string text = "INSERT INTO model_changes (model, model_id, change, update_source, payload) VALUES ";
    for (std::size_t n = 1; n <= kRowsPerInsert; ++n) {
      if (n > 1) text += ", ";
      text += "(?, ?, ?, ?, ?)";
      made.emplace_back(text);
    }
    return made;
  }();
  return keys[rows - 1];
}

}  // namespace

std::string journal_time(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::expected<void, database::Error> append(database::Connection& connection,
                                            std::span<const JournalEntry> entries) {
  while (!entries.empty()) {
    const std::size_t rows = std::min(kRowsPerInsert, entries.size());
    auto statement = connection.cached(insert_of(rows));
    if (!statement) return std::unexpected(std::move(statement.error()));
    int index = 1;
    for (const JournalEntry& entry : entries.first(rows)) {
      for (std::string_view text :
           {entry.model, entry.model_id, std::string_view(entry.change),
            std::string_view(entry.update_source), std::string_view(entry.payload)}) {
        if (auto bound = (*statement)->bind_unowned_text(index++, text); !bound) {
          return std::unexpected(std::move(bound.error()));
        }
      }
    }
    if (auto step = (*statement)->step(); !step) return std::unexpected(std::move(step.error()));
    entries = entries.subspan(rows);
  }
  return {};
}

std::expected<std::vector<JournalRow>, database::Error> read_since(
    database::Connection& connection, std::int64_t after_id, std::int64_t limit) {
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
    if (row.type(0) != database::ColumnType::Integer || row.type(1) != database::ColumnType::Text ||
        row.type(2) != database::ColumnType::Text || row.type(3) != database::ColumnType::Text) {
      return std::unexpected(database::Error::sql("Invalid column type in model_changes row"));
    }
    const std::string_view source = row.text(3);
    if (wants_payload && !wants_payload(source)) {
      page.rows.push_back({row.int64(0), std::string(row.text(1)), {}, std::string(source), false});
      continue;
    }
    const std::string_view payload = row.text(2);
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
  static const database::StatementKey kLast("SELECT COALESCE(MAX(id), 0) FROM model_changes");
  auto statement = connection.cached(kLast);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto step = (*statement)->step();
  if (!step) return std::unexpected(std::move(step.error()));
  const database::Row row = (*statement)->row();
  if (!*step || row.type(0) != database::ColumnType::Integer) {
    return std::unexpected(database::Error::sql("Invalid column type in model_changes row"));
  }
  return row.int64(0);
}

std::expected<std::int64_t, database::Error> prune_before(database::Connection& connection,
                                                          std::string_view before,
                                                          std::int64_t limit) {
  static const database::StatementKey kPruneBefore(
      "DELETE FROM model_changes WHERE id IN "
      "(SELECT id FROM model_changes WHERE created_at < ?1 LIMIT ?2)");
  auto statement = connection.cached(kPruneBefore);
  if (!statement) return std::unexpected(std::move(statement.error()));
  int index = 1;
  for (const database::Value& value : {database::Value(std::string(before)), database::Value(limit)}) {
    if (auto bound = (*statement)->bind(index++, value); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  if (auto step = (*statement)->step(); !step) return std::unexpected(std::move(step.error()));
  return connection.changes();
}

}  // namespace quib::changes
