/*
 * Runs the migration runners for the main and the blob database against a real SQLite file and
 * inspects the tables, the bookkeeping rows and the log they leave behind. Small sets of files
 * written in the tests cover order, skipping, failure and retry, while the embedded sets are
 * checked for their names, line ends and effect. The two runners keep separate bookkeeping:
 * _sqlx_migrations has an integer version and a checksum, _blob_migrations has a text version and
 * the full file name. Both skip by version and undo a file that fails.
 */
#include "quib/models/migrate.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "quib/database/sqlite.hpp"

namespace quib::models {
namespace {

namespace fs = std::filesystem;

// A fresh SQLite file per test, with both loggers captured at debug level.
class MigrationRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("quib_migrate_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto db = database::Connection::open((dir_ / "db.sqlite").string());
    ASSERT_TRUE(db);
    db_.emplace(std::move(*db));
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    // Both loggers write to the same sink, so take_log returns the lines of either runner in the
    // order they were written.
    for (spdlog::logger* logger : {&migrate_log(), &blob_manager_log()}) {
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::debug);
    }
  }
  void TearDown() override {
    for (spdlog::logger* logger : {&migrate_log(), &blob_manager_log()}) {
      logger->sinks().pop_back();
      logger->set_level(spdlog::level::info);
    }
    // The connection is closed before its directory is removed, since some platforms refuse to
    // delete an open file.
    db_.reset();
    fs::remove_all(dir_);
  }

  // The log since the last call, one entry per line.
  std::string take_log() {
    // Reading also clears the stream, so a later call sees only what was logged in between.
    std::string out = captured_.str();
    captured_.str("");
    return out;
  }
  static std::string last_line(const std::string& log) {
    // For "a\nb\n" this trims to "a\nb", and the part after the last line break is "b". With a
    // single line, or none, rfind gives npos, and npos + 1 is 0, so the whole text is returned.
    const std::string trimmed = log.substr(0, log.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
  }

  std::vector<std::vector<database::Value>> rows(const std::string& sql) {
    std::vector<std::vector<database::Value>> out;
    auto stmt = db_->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return out;
    // An error while stepping ends the loop just as the last row does.
    while (stmt->step().value_or(false)) {
      std::vector<database::Value> row;
      // The values are collected before the next step, which moves the statement on to another
      // row.
      for (int i = 0; i < stmt->row().column_count(); ++i) row.push_back(stmt->row().value(i));
      out.push_back(std::move(row));
    }
    return out;
  }
  bool has_table(const std::string& name) {
    return !rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'")
                .empty();
  }

  fs::path dir_;
  std::optional<database::Connection> db_;
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

using Text = std::string;
using Int = std::int64_t;

TEST(MigrationChecksum, IsUpperCaseSha384OfTheExactBytes) {
  EXPECT_EQ(migration_checksum("abc"),
            "0xCB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED"
            "8086072BA1E7CC2358BAECA134C825A7");
  // Line ends are part of the hashed bytes, so the same SQL with CRLF and with LF has two
  // different checksums.
  EXPECT_NE(migration_checksum("SELECT 1;\r\n"), migration_checksum("SELECT 1;\n"));
}

TEST_F(MigrationRunner, AppliesPendingFilesInNameOrderAndRecordsEach) {
  // Out of order on purpose, plus a file that is not a migration.
  const MigrationFile files[] = {
      {"20230319042610_add-b.sql", "ALTER TABLE a ADD COLUMN b TEXT;\r\n"},
      {"20230225181302_init_a.sql", "CREATE TABLE a (x INTEGER);\r\nINSERT INTO a VALUES (1);\r\n"},
      {"20230101000000_notes.sql.txt", "this is not SQL"},
  };
  auto ran = run_migrations(*db_, files);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string log = take_log();
  EXPECT_LT(log.find("Running database migrations"), log.find("Applying migration init_a"));
  EXPECT_LT(log.find("Applying migration init_a"), log.find("Applying migration add-b"));
  // The total is 2, not 3: the .txt file is left out before anything is counted.
  EXPECT_NE(last_line(log).find("Ran 2/2 migrations"), std::string::npos) << log;
  // Column b was added after the row was inserted, so it is NULL, which an empty Value stands for.
  EXPECT_EQ(rows("SELECT x, b FROM a"), (std::vector<std::vector<database::Value>>{{Int{1}, {}}}));

  const auto recorded = rows(
      "SELECT version, typeof(version), description, success, checksum, typeof(execution_time),"
      " execution_time > 0, installed_on IS NOT NULL FROM _sqlx_migrations ORDER BY version");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0][0], database::Value(Int{20230225181302}));
  EXPECT_EQ(recorded[0][1], database::Value(Text("integer")));
  // Only the first underscore separates the version from the description, so "init_a" keeps its
  // own.
  EXPECT_EQ(recorded[0][2], database::Value(Text("init_a")));
  EXPECT_EQ(recorded[1][2], database::Value(Text("add-b")));
  // Index 0 here and 1 there: the recorded rows are sorted by version, while `files` is out of
  // order.
  EXPECT_EQ(recorded[0][4], database::Value(migration_checksum(files[1].bytes)));
  // SHA-384 has 48 bytes, which makes 96 hexadecimal digits after the 0x.
  const std::regex checksum_form("^0x[0-9A-F]{96}$");
  for (const auto& row : recorded) {
    EXPECT_EQ(row[3], database::Value(Int{1}));
    EXPECT_TRUE(std::regex_match(std::get<Text>(row[4]), checksum_form));
    EXPECT_EQ(row[5], database::Value(Text("integer")));
    EXPECT_EQ(row[6], database::Value(Int{1}));
    EXPECT_EQ(row[7], database::Value(Int{1}));
  }

  // Second start: every file is skipped, nothing runs twice.
  ASSERT_TRUE(run_migrations(*db_, files));
  const std::string again = take_log();
  EXPECT_NE(again.find("Skipping already run migration init_a"), std::string::npos) << again;
  EXPECT_NE(again.find("Skipping already run migration add-b"), std::string::npos) << again;
  EXPECT_NE(last_line(again).find("No migrations to run out of 2"), std::string::npos) << again;
  // A second run of init_a would have failed on the existing table or inserted another row.
  EXPECT_EQ(rows("SELECT count(*) FROM a"), (std::vector<std::vector<database::Value>>{{Int{1}}}));
}

TEST_F(MigrationRunner, AFailingFileLeavesNoTraceAndIsRetriedAtTheNextRun) {
  const MigrationFile broken[] = {
      {"0001_first.sql", "CREATE TABLE first (x);"},
      {"0002_second.sql", "CREATE TABLE second (x);\r\nINSERT INTO missing VALUES (1);\r\n"},
      {"0003_third.sql", "CREATE TABLE third (x);"},
  };
  auto ran = run_migrations(*db_, broken);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), ModelErrorKind::MigrationError);
  // The payload names the file, so a failed start can be traced to one migration.
  EXPECT_EQ(ran.error().payload(),
            "0002_second.sql failed with SQL error: SQL logic error: no such table: missing");
  // Files that finished before the failure stay applied, and those after it are not tried.
  EXPECT_TRUE(has_table("first"));
  EXPECT_FALSE(has_table("second"));
  EXPECT_FALSE(has_table("third"));
  // The version is stored as a number, so "0001" becomes 1.
  EXPECT_EQ(rows("SELECT version FROM _sqlx_migrations"),
            (std::vector<std::vector<database::Value>>{{Int{1}}}));

  // The connection is usable again: no transaction was left open.
  const MigrationFile fixed[] = {
      broken[0],
      {"0002_second.sql", "CREATE TABLE second (x);"},
      broken[2],
  };
  take_log();
  ASSERT_TRUE(run_migrations(*db_, fixed));
  // 0001 is already recorded and skipped; 0002 and 0003 run, hence 2 of 3.
  EXPECT_NE(last_line(take_log()).find("Ran 2/3 migrations"), std::string::npos);
  EXPECT_TRUE(has_table("second"));
  EXPECT_TRUE(has_table("third"));
}

TEST_F(MigrationRunner, ChangedChecksumsAndUnknownVersionsAreIgnored) {
  const MigrationFile original[] = {
      {"0001_first.sql", "CREATE TABLE first (x);"},
      {"0002_second.sql", "CREATE TABLE second (x);"},
  };
  ASSERT_TRUE(run_migrations(*db_, original));
  take_log();

  // 0001 edited since it ran, 0002 no longer shipped: neither runs nor fails.
  const MigrationFile later[] = {{"0001_first.sql", "CREATE TABLE first (x, y);"}};
  auto ran = run_migrations(*db_, later);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_NE(last_line(take_log()).find("No migrations to run out of 1"), std::string::npos);
  // The stored checksum is still that of the original text: a known version is skipped without
  // comparing or updating it.
  EXPECT_EQ(rows("SELECT checksum FROM _sqlx_migrations WHERE version = 1"),
            (std::vector<std::vector<database::Value>>{{migration_checksum(original[0].bytes)}}));
  // The row of 0002 stays, although the list passed in no longer has that file.
  EXPECT_EQ(rows("SELECT count(*) FROM _sqlx_migrations"),
            (std::vector<std::vector<database::Value>>{{Int{2}}}));
}

TEST_F(MigrationRunner, DefectsOfTheEmbeddedSetStopTheRunWithoutATrace) {
  // Without an underscore the name cannot be split into a version and a description.
  const MigrationFile no_underscore[] = {{"0001.sql", "CREATE TABLE t (x);"}};
  auto ran = run_migrations(*db_, no_underscore);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().payload(), "Failed to parse migration filename");

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. The bytes sit in an SQL
  // comment, so it is the text check that has to stop the file, not a syntax error.
  const MigrationFile not_utf8[] = {{"0001_bad.sql", "CREATE TABLE t (x); -- \xC3\x28"}};
  ran = run_migrations(*db_, not_utf8);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().payload(), "Failed to read migration file");
  EXPECT_FALSE(has_table("t"));

  // The blob runner makes the same check but has a message of its own.
  ran = run_blob_migrations(*db_, not_utf8);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().payload(), "Failed to read blob migration file");
  EXPECT_FALSE(has_table("t"));
}

TEST_F(MigrationRunner, EmbeddedBlobSetAppliesOnceAndRecordsTheFileName) {
  ASSERT_EQ(blob_migration_files().size(), 1u);
  const MigrationFile& init = blob_migration_files()[0];
  EXPECT_EQ(init.name, "00000000000000_init.sql");
  EXPECT_EQ(init.bytes.size(), 372u);

  auto ran = run_blob_migrations(*db_);
  ASSERT_TRUE(ran) << ran.error().message();
  std::string log = take_log();
  EXPECT_NE(log.find("Running blob database migrations"), std::string::npos) << log;
  EXPECT_NE(log.find("Applying blob migration: 00000000000000_init.sql"), std::string::npos);
  EXPECT_NE(last_line(log).find("Ran 1 blob migration(s)"), std::string::npos) << log;
  // The version keeps its leading zeros because it is text here, and the description is the whole
  // file name, unlike in the main set.
  EXPECT_EQ(rows("SELECT version, description, applied_at IS NOT NULL FROM _blob_migrations"),
            (std::vector<std::vector<database::Value>>{
                {Text("00000000000000"), Text("00000000000000_init.sql"), Int{1}}}));
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('body_chunks') ORDER BY cid"),
            (std::vector<std::vector<database::Value>>{
                {Text("id")}, {Text("body_id")}, {Text("chunk_index")}, {Text("data")},
                {Text("created_at")}}));
  EXPECT_FALSE(rows("SELECT 1 FROM sqlite_master WHERE name = 'idx_body_chunks_body_id'").empty());
  // The default stamps milliseconds.
  ASSERT_TRUE(db_->execute("INSERT INTO body_chunks (id, body_id, chunk_index, data)"
                           " VALUES ('bc_1', 'rs_1.request', 0, x'00')"));
  const auto stamp = rows("SELECT created_at FROM body_chunks");
  ASSERT_EQ(stamp.size(), 1u);
  EXPECT_TRUE(std::regex_match(std::get<Text>(stamp[0][0]),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));

  ASSERT_TRUE(run_blob_migrations(*db_));
  log = take_log();
  EXPECT_NE(log.find("Skipping already applied blob migration: 00000000000000_init.sql"),
            std::string::npos)
      << log;
  EXPECT_NE(last_line(log).find("No blob migrations to run"), std::string::npos) << log;
}

TEST_F(MigrationRunner, AFailingBlobFileLeavesNoTrace) {
  const MigrationFile files[] = {
      {"0001_half.sql", "CREATE TABLE kept (x);\r\nINSERT INTO missing VALUES (1);\r\n"}};
  auto ran = run_blob_migrations(*db_, files);
  ASSERT_FALSE(ran);
  // A failing blob file gives a plain SQL error without the file name, where the main runner wraps
  // it in a MigrationError.
  EXPECT_EQ(ran.error().kind(), ModelErrorKind::SqlError);
  EXPECT_EQ(ran.error().payload(), "SQL logic error: no such table: missing");
  EXPECT_FALSE(has_table("kept"));
  EXPECT_TRUE(rows("SELECT 1 FROM _blob_migrations").empty());
  EXPECT_FALSE(db_->in_transaction());
}

// A stop between a blob migration and its bookkeeping row (a crash, a full disk) must not leave
// the tables created but unrecorded: every later start would then fail creating them again.
TEST_F(MigrationRunner, ABlobMigrationStoppedBeforeItsBookkeepingRowRunsAgainCleanly) {
  // The bookkeeping table is made by hand so that the trigger can be attached before the run. The
  // trigger aborts the insert that records the migration, by which time its tables have been
  // created.
  ASSERT_TRUE(db_->execute(
      "CREATE TABLE _blob_migrations (version TEXT PRIMARY KEY, description TEXT NOT NULL,"
      " applied_at DATETIME DEFAULT CURRENT_TIMESTAMP NOT NULL);"
      "CREATE TRIGGER stop_here BEFORE INSERT ON _blob_migrations"
      " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  auto stopped = run_blob_migrations(*db_);
  ASSERT_FALSE(stopped);
  // The tables went with the failed insert, so the migration and its record share one transaction.
  EXPECT_FALSE(has_table("body_chunks"));

  ASSERT_TRUE(db_->execute("DROP TRIGGER stop_here"));
  auto restarted = run_blob_migrations(*db_);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(has_table("body_chunks"));
  EXPECT_EQ(rows("SELECT version FROM _blob_migrations"),
            (std::vector<std::vector<database::Value>>{{Text("00000000000000")}}));
}

TEST_F(MigrationRunner, SqlFunctionsDrawANewIdForEveryRow) {
  ASSERT_TRUE(register_sql_functions(*db_));
  // Three rows call each function three times. A function registered as deterministic could be
  // evaluated once and its id repeated for every row.
  const auto ids = rows(
      "WITH n(i) AS (VALUES (1), (2), (3)) SELECT generate_prefixed_model_id('kv'),"
      " generate_model_id(), generate_prefixed_model_id(NULL) FROM n");
  ASSERT_EQ(ids.size(), 3u);
  const std::regex prefixed("^kv_[2-9a-km-zA-HJ-NP-Z]{10}$");
  const std::regex bare("^[2-9a-km-zA-HJ-NP-Z]{10}$");
  std::set<Text> distinct;
  for (const auto& row : ids) {
    EXPECT_TRUE(std::regex_match(std::get<Text>(row[0]), prefixed));
    EXPECT_TRUE(std::regex_match(std::get<Text>(row[1]), bare));
    // A NULL prefix gives NULL rather than an id without a prefix.
    EXPECT_EQ(row[2], database::Value());
    distinct.insert(std::get<Text>(row[0]));
  }
  EXPECT_EQ(distinct.size(), 3u);
}

TEST(MigrationSets, AreSortedSqlFilesWithCrlfLineEnds) {
  for (auto set : {main_migration_files(), blob_migration_files()}) {
    for (std::size_t i = 0; i < set.size(); ++i) {
      EXPECT_TRUE(is_migration_file(set[i])) << set[i].name;
      if (i > 0) {
        // Strictly smaller, so the names are sorted and also free of duplicates.
        EXPECT_LT(set[i - 1].name, set[i].name);
      }
      const std::string_view bytes = set[i].bytes;
      // Visits each line feed and requires a carriage return before it. The test for at > 0 keeps
      // the index valid when a file starts with a line feed. The checksum covers these bytes, so
      // converting the line ends would change it.
      for (std::size_t at = bytes.find('\n'); at != std::string_view::npos;
           at = bytes.find('\n', at + 1)) {
        ASSERT_TRUE(at > 0 && bytes[at - 1] == '\r') << set[i].name << " at byte " << at;
      }
    }
  }
}

TEST(MigrationSets, OnlyFilesWithTheExactSqlExtensionTakePart) {
  struct Case {
    std::string_view name;
    bool kept;
  };
  // The extension is compared with its case, and something must come before it: ".sql" is a bare
  // name, also behind "dir/". Only the last extension counts, so "a.b.sql" and "x..sql" are kept
  // and "0001_x.sql.bak" is not.
  const Case cases[] = {
      {"20240101000000_init.sql", true}, {"README.md", false},       {"notes.SQL", false},
      {".sql", false},                   {"0001_x.sql.bak", false},  {"x..sql", true},
      {"dir/.sql", false},               {"sql", false},             {"a.b.sql", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_migration_file({c.name, ""}), c.kept) << c.name;
}

}  // namespace
}  // namespace quib::models
