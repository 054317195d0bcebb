// The journal on its own: texts go in and come back as given, over more rows than one insert
// carries, a row of the wrong column type fails the read, and rows are aged on the boot's clock.
// How real writes journal is tested with the store.
#include "quib/changes/journal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quib/database/sqlite.hpp"

#if !defined(QUIB_JOURNAL_SCHEMA) || !defined(QUIB_JOURNAL_CLOCK_SCHEMA)
#error "QUIB_JOURNAL_SCHEMA and QUIB_JOURNAL_CLOCK_SCHEMA must name the migrations of model_changes"
#endif

namespace quib::changes {
namespace {

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Connection::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().text;
    connection_.emplace(std::move(*opened));
    for (const char* migration : {QUIB_JOURNAL_SCHEMA, QUIB_JOURNAL_CLOCK_SCHEMA}) {
      std::ifstream file(migration);
      std::stringstream schema;
      schema << file.rdbuf();
      auto made = connection_->execute(schema.str());
      ASSERT_TRUE(made) << made.error().text;
    }
  }

  database::Connection& connection() { return *connection_; }
  std::int64_t integer(const std::string& sql) {
    auto statement = connection().prepare(sql);
    EXPECT_TRUE(statement && statement->step().value_or(false)) << sql;
    return statement ? statement->row().int64(0) : -1;
  }

 private:
  std::optional<database::Connection> connection_;
};

TEST_F(Journal, EntriesComeBackInOrderAsGivenAcrossStatements) {
  const std::size_t count = kRowsPerInsert + 3;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(i == 0 ? "" : "id" + std::to_string(i));
  std::vector<JournalEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({"folder", ids[i], R"({"type":"delete"})", R"({"type":"sync"})",
                       "payload " + std::to_string(i)});
  }
  ASSERT_TRUE(append(connection(), entries));

  auto rows = read_since(connection(), 0, 1000);
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ((*rows)[i].payload, "payload " + std::to_string(i));
  }
  // A cursor on the first row reads from the second.
  auto after = read_since(connection(), rows->front().id, 1);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().id, (*rows)[1].id);

  // The texts are stored as given; an empty id is an empty text, not NULL.
  auto statement = connection().prepare(
      "SELECT model, typeof(model_id), model_id, change, update_source FROM model_changes "
      "ORDER BY id LIMIT 1");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step().value_or(false));
  const database::Row first = statement->row();
  EXPECT_EQ(first.text(0), "folder");
  EXPECT_EQ(first.text(1), "text");
  EXPECT_EQ(first.text(2), "");
  EXPECT_EQ(first.text(3), R"({"type":"delete"})");
  EXPECT_EQ(first.text(4), R"({"type":"sync"})");
}

// A page stops before the row whose payload would pass its bytes, but reads a first row of any
// size; `cut` says it stopped short of its row limit.
TEST_F(Journal, APageStopsAtItsBytesAndAlwaysReadsItsFirstRow) {
  std::vector<JournalEntry> entries;
  for (std::size_t size : {4, 4, 4, 10, 4}) {
    entries.push_back({"folder", "fl", "{}", R"({"type":"sync"})", std::string(size, 'p')});
  }
  ASSERT_TRUE(append(connection(), entries));
  struct Case {
    std::size_t budget;
    std::int64_t limit;
    std::size_t rows;
    bool cut;
  };
  for (const Case& c : {Case{12, 10, 3, true}, Case{11, 10, 2, true}, Case{2, 10, 1, true},
                        Case{1000, 10, 5, false}, Case{1000, 2, 2, false}, Case{0, 10, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.budget) + " bytes, " + std::to_string(c.limit) + " rows");
    auto page = read_page(connection(), 0, c.limit, c.budget);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(page->rows.size(), c.rows);
    EXPECT_EQ(page->cut, c.cut);
    EXPECT_EQ(page->rows.front().update_source, R"({"type":"sync"})");
  }
  // Past the cut the next read starts at the row left.
  auto first = read_page(connection(), 0, 10, 12);
  ASSERT_TRUE(first);
  auto rest = read_page(connection(), first->rows.back().id, 10, 12);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->rows.size(), 1u);
  EXPECT_EQ(rest->rows[0].payload, std::string(10, 'p'));
}

// Rows a reader turns down by their source come with an empty payload and take none of the
// page's bytes: a page of large rows passed over holds nothing of them.
TEST_F(Journal, APageLeavesOutThePayloadsOfTheRowsTurnedDown) {
  const std::string window = R"({"type":"window","label":"main"})";
  const std::string sync = R"({"type":"sync"})";
  std::vector<JournalEntry> entries;
  for (const auto& [source, size] : std::vector<std::pair<std::string, std::size_t>>{
           {window, 100}, {sync, 4}, {window, 100}, {window, 100}, {sync, 4}, {sync, 4}}) {
    entries.push_back({"folder", "fl", "{}", source, std::string(size, 'p')});
  }
  ASSERT_TRUE(append(connection(), entries));
  auto page = read_page(connection(), 0, 10, 8, [&](std::string_view source) { return source != window; });
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->rows.size(), 5u);  // the sixth row would pass the 8 bytes
  EXPECT_TRUE(page->cut);
  for (const JournalRow& row : page->rows) {
    EXPECT_EQ(row.payload, row.update_source == window ? "" : "pppp") << row.id;
    EXPECT_EQ(row.payload_read, row.update_source != window) << row.id;
  }
}

TEST_F(Journal, ARowOfTheWrongColumnTypeFailsTheRead) {
  ASSERT_TRUE(append(connection(), std::vector<JournalEntry>{{"folder", "fl_1", "{}", "{}", "{}"}}));
  ASSERT_TRUE(connection().execute("UPDATE model_changes SET payload = x'00'"));
  auto rows = read_since(connection(), 0, 10);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, database::ErrorKind::SqlError);
  EXPECT_EQ(rows.error().text, "Invalid column type in model_changes row");
}

// The clock's offset at a start: kept within the boot whatever the system clock says, taken
// from the system clock on a new boot, and never below the newest row.
TEST_F(Journal, TheClockGoesOnWithinTheBootAndNeverBackAcrossOne) {
  using std::chrono::milliseconds;
  const auto wall = [](std::int64_t ms) { return std::chrono::system_clock::time_point(milliseconds(ms)); };
  ASSERT_TRUE(connection().execute(
      "INSERT INTO model_changes (model, model_id, change, update_source, payload, clock_ms) "
      "VALUES ('folder', 'fl', '{}', '{}', '{}', 50000)"));
  struct Case {
    const char* name;
    const char* boot;
    std::int64_t boot_now;
    std::int64_t wall_now;
    std::int64_t offset;
  };
  for (const Case& c : {
           Case{"the first start after the upgrade", "boot-a", 1000, 90000, 89000},
           Case{"a restart in the boot, the system clock an hour back", "boot-a", 2000, 90000 - 3600000, 89000},
           Case{"a new boot", "boot-b", 10, 100000, 99990},
           Case{"a new boot with the system clock behind the newest row", "boot-c", 10, 20000, 49991},
           Case{"a boot without an id is always a new one", "", 10, 200000, 199990},
           Case{"and so again", "", 10, 300000, 299990},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_clock(connection(), c.boot, milliseconds(c.boot_now), wall(c.wall_now)));
    EXPECT_EQ(integer("SELECT offset_ms FROM journal_clock"), c.offset);
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM journal_clock"), 1);

  // A row is stamped with the boot's clock and the offset, and ages on that alone.
  ASSERT_TRUE(connection().execute("DELETE FROM model_changes"));
  const auto before = boot_clock_now();
  ASSERT_TRUE(append(connection(), std::vector<JournalEntry>{{"folder", "fl_1", "{}", "{}", "{}"}}));
  const auto after = boot_clock_now();
  const std::int64_t stamp = integer("SELECT clock_ms FROM model_changes") - 299990;
  EXPECT_GE(stamp, before.count());
  EXPECT_LE(stamp, after.count());
  for (const auto& [cut, pruned] : {std::pair{before, 0}, std::pair{after + milliseconds(1), 1}}) {
    auto gone = prune_before(connection(), cut, 10);
    ASSERT_TRUE(gone) << gone.error().text;
    EXPECT_EQ(*gone, pruned);
  }
}

}  // namespace
}  // namespace quib::changes
