// The log's writes are gathered per commit: what another connection, another VFS or a process
// that outlives a killed writer finds in the file must be every commit, whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quib/database/sqlite.hpp"

namespace quib::database {
namespace {

namespace fs = std::filesystem;

class WalWriteBatchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quib_wal_batching_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return (dir_ / "db.sqlite").string(); }

  static Connection open_writer(const std::string& path) {
    auto connection = Connection::open(path);
    EXPECT_TRUE(connection) << connection.error().text;
    EXPECT_TRUE(connection->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                    "PRAGMA wal_autocheckpoint = 0"));
    EXPECT_TRUE(connection->execute(
        "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, tx INTEGER, payload BLOB)"));
    return std::move(*connection);
  }

  // One transaction of `rows` rows of `size` bytes, all tagged `tx`; SQLite's error, if any.
  static std::string insert(Connection& connection, int tx, int rows, int size) {
    std::string sql = "BEGIN IMMEDIATE;";
    for (int i = 0; i < rows; ++i) {
      sql += "INSERT INTO t (tx, payload) VALUES (" + std::to_string(tx) + ", randomblob(" +
             std::to_string(size) + "));";
    }
    sql += "COMMIT";
    auto done = connection.execute(sql);
    return done ? "" : done.error().text;
  }

  fs::path dir_;
};

// A connection of SQLite's default VFS, reading the file as any other program would.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~PlainReader() { sqlite3_close_v2(db_); }
  // The value of a one-number query, or -1 on any failure.
  long long number(const char* sql) const {
    sqlite3_stmt* statement = nullptr;
    long long value = -1;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
  }
  std::string text(const char* sql) const {
    sqlite3_stmt* statement = nullptr;
    std::string value = "?";
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Small commits, commits past the 1 MiB a write gathers at most, and a transaction that spills
// pages into the log before it commits (and reads them back): each seen whole by a reader of
// the default VFS as soon as COMMIT returns.
TEST_F(WalWriteBatchingTest, EveryCommitIsInTheFileWhenCommitReturns) {
  Connection writer = open_writer(path());
  PlainReader reader(path());
  struct Case {
    const char* name;
    int rows;
    int size;
    const char* pragma;
  };
  const Case cases[] = {
      {"one row", 1, 10, ""},
      {"a few pages", 20, 900, ""},
      {"past the gathering limit", 400, 3000, ""},
      {"spilled before the commit", 300, 3000, "PRAGMA cache_size = 20"},
      {"small again after a spill", 3, 100, ""},
  };
  long long rows = 0;
  for (int round = 0; round < 3; ++round) {
    int tx = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (*c.pragma != '\0') {
        ASSERT_TRUE(writer.execute(c.pragma));
      }
      ASSERT_EQ(insert(writer, ++tx, c.rows, c.size), "");
      ASSERT_TRUE(writer.execute("PRAGMA cache_size = -2000"));
      rows += c.rows;
      EXPECT_EQ(reader.number("SELECT count(*) FROM t"), rows);
      EXPECT_EQ(reader.number("SELECT count(*) FROM t WHERE length(payload) IS NULL"), 0);
    }
    // The log starting over writes its header again, at the start of the file.
    ASSERT_TRUE(writer.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
}

// A writer killed at an arbitrary point loses no transaction whose COMMIT had returned.
TEST_F(WalWriteBatchingTest, AKilledWriterLosesNothingItHadCommitted) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string db = path();
  // Forked before this process opens any database, so the child's SQLite starts clean.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    Connection writer = open_writer(db);
    for (int tx = 1;; ++tx) {
      if (!insert(writer, tx, 1 + tx % 37, 700).empty()) ::_exit(2);
      if (::write(pipe_fds[1], &tx, sizeof tx) != sizeof tx) ::_exit(3);
    }
  }
  ::close(pipe_fds[1]);
  int acknowledged = 0;
  for (int tx; acknowledged < 300 && ::read(pipe_fds[0], &tx, sizeof tx) == sizeof tx;) {
    acknowledged = tx;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
  ::close(pipe_fds[0]);
  ASSERT_EQ(acknowledged, 300);

  PlainReader reader(db);
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  EXPECT_GE(reader.number("SELECT max(tx) FROM t"), acknowledged);
  // Whole transactions only: each has its 1 + tx % 37 rows.
  EXPECT_EQ(reader.number("SELECT count(*) FROM (SELECT tx, count(*) AS n FROM t GROUP BY tx "
                          "HAVING n <> 1 + tx % 37)"),
            0);
  EXPECT_EQ(reader.number("SELECT count(DISTINCT tx) FROM t"), reader.number("SELECT max(tx) FROM t"));
}

}  // namespace
}  // namespace quib::database
