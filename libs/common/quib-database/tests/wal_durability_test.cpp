// What SQLite promises of a WAL file in synchronous NORMAL, held through our connections and
// pool: another connection, another program or a process that outlives a killed writer finds
// every commit whole, nothing of a rolled-back transaction, and a commit that could not be
// written is an error, never a success that is gone at the next open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quib/database/pool.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/database/transaction.hpp"
#include "checkpoint_passes.hpp"
#include "wal_checkpointer.hpp"

namespace quib::database {
namespace {

namespace fs = std::filesystem;

// In a child: no file of this process grows past `bytes`, and a write that would fails (instead
// of the signal ending the process).
bool limit_file_size(std::uintmax_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

class WalDurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quib_wal_durability_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return (dir_ / "db.sqlite").string(); }

  static Connection open_writer(const std::string& path) {
    auto connection = Connection::open(path);
    EXPECT_TRUE(connection) << connection.error().text;
    // The busy time-out as the program's connections have it: a checkpoint starting the log
    // over holds the write lock for an instant.
    EXPECT_TRUE(connection->execute("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                                    "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0"));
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

// Small commits, commits of many pages, and a transaction that spills pages into the log before
// it commits (and reads them back): each seen whole by a plain reader as soon as COMMIT returns.
TEST_F(WalDurabilityTest, EveryCommitIsInTheFileWhenCommitReturns) {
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
      {"many pages", 400, 3000, ""},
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

// Every acknowledged transaction is there, each whole (its 1 + tx % 37 rows), and the file is sound.
void expect_whole(const std::string& db, long long acknowledged) {
  PlainReader reader(db);
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  EXPECT_GE(reader.number("SELECT max(tx) FROM t"), acknowledged);
  EXPECT_EQ(reader.number("SELECT count(*) FROM (SELECT tx, count(*) AS n FROM t GROUP BY tx "
                          "HAVING n <> 1 + tx % 37)"),
            0);
  EXPECT_EQ(reader.number("SELECT count(DISTINCT tx) FROM t"), reader.number("SELECT max(tx) FROM t"));
}

// A writer killed at an arbitrary point loses no transaction whose COMMIT had returned.
TEST_F(WalDurabilityTest, AKilledWriterLosesNothingItHadCommitted) {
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

  expect_whole(db, acknowledged);
}

// Runs `body` in a child process forked before this one opens the database; its result is the
// numbers the child wrote to the pipe, in order. The child is killed with SIGKILL once `until`
// holds for what it has written (no `until`: it ends on its own).
struct ChildRun {
  std::vector<long long> said;
  int status = 0;
};

using Until = std::function<bool(const std::vector<long long>&)>;

Until after(std::size_t count) {
  return [count](const std::vector<long long>& said) { return said.size() == count; };
}

template <class Body>
ChildRun run_child(Body body, const Until& until) {
  ChildRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const auto say = [&](long long value) {
      if (::write(pipe_fds[1], &value, sizeof value) != sizeof value) ::_exit(3);
    };
    body(say);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  for (long long value; ::read(pipe_fds[0], &value, sizeof value) == sizeof value;) {
    run.said.push_back(value);
    if (until && until(run.said)) {
      ::kill(child, SIGKILL);
      break;
    }
  }
  ::waitpid(child, &run.status, 0);
  ::close(pipe_fds[0]);
  return run;
}

// A transaction that spills pages into the log and rolls back leaves bytes in the log that no
// commit owns. Another connection then commits frames at the same offsets; whatever the first
// connection does next (read, write, close) must not bring the rolled-back pages back. Through
// the pool as the application's write pools run (checkpoints in the background), and through two
// plain connections that leave the log alone, so that readers take every page from it.
TEST_F(WalDurabilityTest, ARolledBackTransactionNeverReplacesAnotherConnectionsCommit) {
  struct Case {
    const char* name;
    bool through_pool;
    const char* cache;
  };
  const Case cases[] = {
      {"pool, default page cache", true, "PRAGMA cache_size = -2000"},
      {"pool, small page cache", true, "PRAGMA cache_size = 20"},
      {"connections, default page cache", false, "PRAGMA cache_size = -2000"},
      {"connections, small page cache", false, "PRAGMA cache_size = 20"},
  };
  const auto failed_then_other_commits = [](Connection& a, Connection& b, const char* cache) {
    ASSERT_TRUE(a.execute(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, tx INTEGER, payload BLOB);"
        "CREATE TABLE other (id INTEGER PRIMARY KEY, payload BLOB)"));
    ASSERT_TRUE(a.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_TRUE(a.execute(cache));
    ASSERT_TRUE(b.execute(cache));
    {
      auto failing = Transaction::begin(a, TransactionBehavior::Immediate);
      ASSERT_TRUE(failing) << failing.error().text;
      ASSERT_TRUE(a.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO t (tx, payload) SELECT 1, randomblob(3000) FROM n"));
      // The operation fails after its last write; the guard rolls it back.
    }
    ASSERT_TRUE(b.execute(
        "BEGIN IMMEDIATE;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t (tx, payload) SELECT 2, randomblob(3000) FROM n;"
        "INSERT INTO other (payload) VALUES (randomblob(100));"
        "COMMIT"));
    // The first connection reads and writes again after the other's commit.
    {
      auto statement = a.prepare("SELECT count(*) FROM t");
      ASSERT_TRUE(statement && statement->step().value_or(false));
      EXPECT_EQ(statement->row().int64(0), 2000);
    }
    ASSERT_TRUE(a.execute("INSERT INTO other (payload) VALUES (randomblob(100))"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path() + suffix);
    if (c.through_pool) {
      PoolOptions options;
      options.path = path();
      options.max_size = 2;
      options.min_idle = 2;
      options.checkpoint_in_background = true;
      auto pool = DbPool::open(options);
      ASSERT_TRUE(pool) << pool.error().text;
      auto a = pool->get();
      auto b = pool->get();
      ASSERT_TRUE(a && b);
      failed_then_other_commits(a->get(), b->get(), c.cache);
    } else {
      auto a = Connection::open(path());
      auto b = Connection::open(path());
      ASSERT_TRUE(a && b);
      for (Connection* connection : {&*a, &*b}) {
        ASSERT_TRUE(connection->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                        "PRAGMA wal_autocheckpoint = 0"));
      }
      failed_then_other_commits(*a, *b, c.cache);
    }
    PlainReader reader(path());
    EXPECT_EQ(reader.number("SELECT count(*) FROM t WHERE tx = 2"), 2000);
    EXPECT_EQ(reader.number("SELECT count(*) FROM t WHERE tx <> 2"), 0);
    EXPECT_EQ(reader.number("SELECT count(*) FROM other"), 2);
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  }
}

// Transactions that spill pages and then write them again (SQLite rewrites such frames in place
// and then their checksums), each acknowledged after COMMIT returned, then the writer is killed
// while it sits idle: every acknowledged transaction is there, whole.
TEST_F(WalDurabilityTest, AcknowledgedTransactionsWithRewrittenFramesSurviveAKill) {
  const std::string db = path();
  const ChildRun run = run_child(
      [&](auto say) {
        Connection writer = open_writer(db);
        if (!writer.execute("PRAGMA cache_size = 20")) ::_exit(2);
        for (int tx = 1; tx <= 3; ++tx) {
          const std::string sql =
              "BEGIN IMMEDIATE;"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
              "INSERT INTO t (tx, payload) SELECT " + std::to_string(tx) +
              ", randomblob(700) FROM n;"
              "UPDATE t SET payload = zeroblob(650) WHERE tx = " + std::to_string(tx) + ";"
              "COMMIT";
          if (!writer.execute(sql)) ::_exit(2);
          say(tx);
        }
        // Idle until killed.
        for (;;) ::pause();
      },
      after(3));
  ASSERT_EQ(run.said.size(), 3u);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "the writer stopped on its own: " << run.status;
  PlainReader reader(db);
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  for (int tx = 1; tx <= 3; ++tx) {
    SCOPED_TRACE(tx);
    const std::string rows = "SELECT count(*) FROM t WHERE tx = " + std::to_string(tx);
    const std::string rewritten = rows + " AND length(payload) = 650";
    EXPECT_EQ(reader.number(rows.c_str()), 2000);
    EXPECT_EQ(reader.number(rewritten.c_str()), 2000);
  }
}

// A log that cannot grow (the file size limit just above its size) fails part way through a
// commit's writes: COMMIT reports the error, or the transaction is there after reopening; never
// a success that is gone. The committed transaction beside it stays whole either way.
TEST_F(WalDurabilityTest, ALogWriteThatFailsPartWayIsNeverAReportedSuccess) {
  const std::string db = path();
  const ChildRun run = run_child(
      [&](auto say) {
        Connection writer = open_writer(db);
        if (!insert(writer, 1, 50, 1000).empty()) ::_exit(2);
        std::error_code error;
        const auto log_size = fs::file_size(db + "-wal", error);
        if (error) ::_exit(4);
        if (!limit_file_size(log_size + 6000)) ::_exit(5);
        say(insert(writer, 2, 40, 1000).empty() ? 1 : 0);
        // Closed as the program would close it, with the limit still in force.
      },
      nullptr);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  ASSERT_EQ(run.said.size(), 1u);
  const bool reported_ok = run.said[0] == 1;
  EXPECT_FALSE(reported_ok) << "a commit past the file size limit cannot have been written";
  PlainReader reader(db);
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reader.number("SELECT count(*) FROM t WHERE tx = 1"), 50);
  const long long second = reader.number("SELECT count(*) FROM t WHERE tx = 2");
  if (reported_ok) {
    EXPECT_EQ(second, 40);
  } else {
    EXPECT_EQ(second, 0);
  }
}

// A writer whose checkpoints run on the pools' thread, killed while that thread copies the log
// into the file, or while a commit at the ceiling does: the next start finds every
// acknowledged transaction whole, and the store takes writes again.
TEST_F(WalDurabilityTest, AKillInTheMiddleOfACheckpointLosesNothingCommitted) {
  constexpr long long kPassStarts = -1;
  constexpr long long kCeilingReached = -2;
  struct Case {
    const char* name;
    long long marker;
    long long count;  // killed at this many of the marker
  };
  const Case cases[] = {
      {"the thread's first pass", kPassStarts, 1},
      {"a later pass of the thread", kPassStarts, 6},
      {"a commit's own checkpoint at the ceiling", kCeilingReached, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path() + suffix);
    const std::string db = path();
    const ChildRun run = run_child(
        [&](auto say) {
          constexpr int kCeiling = 400;
          detail::WalCheckpointer checkpointer(
              db, {.wake = 50, .ceiling = kCeiling},
              {.committed = [&](int pages) { if (pages >= kCeiling) say(kCeilingReached); },
               .starts = [&] { say(kPassStarts); },
               .ended = {}});
          Connection writer = open_writer(db);
          checkpointer.watch(writer);
          for (int tx = 1;; ++tx) {
            if (!insert(writer, tx, 1 + tx % 37, 700).empty()) ::_exit(2);
            say(tx);
          }
        },
        [&](const std::vector<long long>& said) {
          return std::count(said.begin(), said.end(), c.marker) == c.count;
        });
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "the writer stopped on its own: " << run.status;
    const long long acknowledged = *std::max_element(run.said.begin(), run.said.end());
    ASSERT_GT(acknowledged, 0);
    expect_whole(db, acknowledged);
    // The transaction after the last acknowledged one may be there too.
    const long long next = PlainReader(db).number("SELECT max(tx) FROM t") + 1;
    {
      PoolOptions options;
      options.path = db;
      options.checkpoint_in_background = true;
      auto pool = DbPool::open(options);
      ASSERT_TRUE(pool) << pool.error().text;
      auto connection = pool->get();
      ASSERT_TRUE(connection);
      ASSERT_EQ(insert(connection->get(), static_cast<int>(next), 1 + static_cast<int>(next % 37), 700),
                "");
    }
    expect_whole(db, next);
  }
}

// Once the thread has copied the whole log, the next commits write it again from its start, over
// frames of the log before; the writer killed idle after them loses none of them, and none of
// the old frames comes back.
TEST_F(WalDurabilityTest, CommitsIntoALogThatStartedOverSurviveAKill) {
  const std::string db = path();
  constexpr long long kStartedOver = 1'000'000;
  const ChildRun run = run_child(
      [&](auto say) {
        // Every commit wakes the thread: each leaves a log it copies, however short.
        Passes passes;
        detail::WalCheckpointer checkpointer(db, {.wake = 1, .ceiling = 1'000'000},
                                             passes.observer());
        Connection writer = open_writer(db);
        checkpointer.watch(writer);
        for (int tx = 1; tx <= 30; ++tx) {
          if (!insert(writer, tx, 1 + tx % 37, 700).empty()) ::_exit(2);
          say(tx);
        }
        if (!passes.wait_caught_up()) ::_exit(4);
        const auto length = fs::file_size(db + "-wal");
        for (int tx = 31; tx <= 33; ++tx) {
          if (!insert(writer, tx, 1 + tx % 37, 700).empty()) ::_exit(2);
          say(tx);
        }
        say(fs::file_size(db + "-wal") == length ? kStartedOver : 0);
        for (;;) ::pause();
      },
      after(34));
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "the writer stopped on its own: " << run.status;
  ASSERT_EQ(run.said.size(), 34u);
  EXPECT_EQ(run.said.back(), kStartedOver) << "the log grew instead of starting over";
  expect_whole(db, 33);
  PlainReader reader(db);
  EXPECT_EQ(reader.number("SELECT max(tx) FROM t"), 33);
}

// A checkpoint whose copy into the file fails part way (the file cannot grow past a size limit),
// and the writer killed after it: the file takes its pages from the log again at the next start.
TEST_F(WalDurabilityTest, ACheckpointThatFailsPartWayLosesNothing) {
  const std::string db = path();
  const ChildRun run = run_child(
      [&](auto say) {
        Connection writer = open_writer(db);
        if (!insert(writer, 1, 1000, 4000).empty()) ::_exit(2);
        if (!writer.execute("PRAGMA wal_checkpoint(TRUNCATE)")) ::_exit(2);
        const auto size = fs::file_size(db);
        if (!limit_file_size(size + 100'000)) ::_exit(5);
        Passes passes;
        detail::WalCheckpointer checkpointer(db, {.wake = 20, .ceiling = 1'000'000},
                                             passes.observer());
        checkpointer.watch(writer);
        // Some 60 pages: the log takes them, the file cannot.
        if (!insert(writer, 2, 60, 4000).empty()) ::_exit(3);
        say(1);
        if (!passes.wait_ended()) ::_exit(4);
        say(fs::file_size(db) > size ? 1 : 0);
        bool whole = false;
        {
          const std::lock_guard lock(passes.mutex);
          whole = passes.log > 0 && passes.copied == passes.log;
        }
        say(whole ? 1 : 0);
        for (;;) ::pause();
      },
      after(3));
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "the writer stopped on its own: " << run.status;
  ASSERT_EQ(run.said.size(), 3u);
  EXPECT_EQ(run.said[1], 1) << "the copy wrote nothing into the file";
  EXPECT_EQ(run.said[2], 0) << "the copy did not fail";
  PlainReader reader(db);
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reader.number("SELECT count(*) FROM t WHERE tx = 1 AND length(payload) = 4000"), 1000);
  EXPECT_EQ(reader.number("SELECT count(*) FROM t WHERE tx = 2 AND length(payload) = 4000"), 60);
}

}  // namespace
}  // namespace quib::database
