#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quib/database/pool.hpp"
#include "quib/database/transaction.hpp"

namespace quib::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quib_pool_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  PoolOptions options(std::size_t max_size, std::size_t min_idle) const {
    PoolOptions o;
    o.path = (dir_ / "nested" / "db.sqlite").string();
    o.max_size = max_size;
    o.min_idle = min_idle;
    o.connection_wait = 200ms;
    return o;
  }

  fs::path dir_;
};

// The first column of the first row, as text; "?" when there is none.
std::string first_value(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement || !statement->step().value_or(false)) return "?";
  const Row row = statement->row();
  return row.type(0) == ColumnType::Text ? std::string(row.text(0))
                                         : std::to_string(row.int64(0));
}

std::string pragma(Connection& connection, const std::string& name) {
  return first_value(connection, "PRAGMA " + name);
}

TEST_F(PoolTest, CreatesParentsFillsIdleMinimumAndSetsUpEveryConnection) {
  auto pool = DbPool::open(options(3, 2));
  ASSERT_TRUE(pool) << pool.error().text;
  EXPECT_TRUE(fs::exists(dir_ / "nested" / "db.sqlite"));
  EXPECT_EQ(pool->idle_count(), 2u);

  // The two idle ones and one opened on demand.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto connection = pool->get();
    ASSERT_TRUE(connection) << connection.error().text;
    held.push_back(std::move(*connection));
  }
  for (auto& connection : held) {
    EXPECT_EQ(pragma(*connection, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*connection, "synchronous"), "1");
    EXPECT_EQ(pragma(*connection, "busy_timeout"), "5000");
    EXPECT_EQ(pragma(*connection, "foreign_keys"), "1");
  }
  held.clear();
  EXPECT_EQ(pool->idle_count(), 3u);
}

TEST_F(PoolTest, ExhaustedPoolTimesOutWithPoolErrorAndRecoversOnReturn) {
  auto pool = DbPool::open(options(1, 1));
  ASSERT_TRUE(pool);
  auto first = pool->get();
  ASSERT_TRUE(first);

  const auto start = std::chrono::steady_clock::now();
  auto second = pool->get();
  ASSERT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(second.error().kind, ErrorKind::SqlPoolError);
  EXPECT_EQ(second.error().text, "timed out waiting for connection");

  // A waiter gets the connection once it comes back within the wait (long here: the giver
  // returns it as soon as the waiter waits).
  auto o = options(1, 1);
  o.connection_wait = 60s;
  auto patient = DbPool::open(o);
  ASSERT_TRUE(patient);
  auto lent = patient->get();
  ASSERT_TRUE(lent);
  std::thread giver([&] {
    while (patient->waiting_count() == 0) std::this_thread::yield();
    PooledConnection done = std::move(*lent);
  });
  auto third = patient->get();
  giver.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(patient->open_count(), 1u);
}

// Switching to WAL needs the file, so the busy time-out must already be set when the pragmas
// run: a writer's lock should make the opening wait, not fail.
TEST_F(PoolTest, OpeningWaitsForAnotherConnectionsLock) {
  auto o = options(1, 1);
  o.connection_wait = 100ms;
  fs::create_directories(fs::path(o.path).parent_path());
  auto holder = Connection::open(o.path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("CREATE TABLE t (a); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"));
  // The lock is held a while (the behaviour: an opening that meets it waits); timed from before
  // the holder's clock starts, so a late start of the opening cannot shorten what it waited.
  const auto start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    (void)holder->execute("COMMIT");
  });
  auto pool = DbPool::open(o);
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_TRUE(pool) << pool.error().text;
  EXPECT_GE(waited, 250ms);
  auto connection = pool->get();
  ASSERT_TRUE(connection);
  EXPECT_EQ(pragma(**connection, "journal_mode"), "wal");
}

// Waiting cannot cure these, so callers learn the cause at once rather than after the whole
// connection wait under the pool's time-out text.
TEST_F(PoolTest, FileSqliteCannotUseIsReportedAtOnceWithItsCause) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const fs::path& path) { std::ofstream(path) << std::string(200, 'x'); },
       SQLITE_NOTADB, "file is not a database"},
      {"malformed image",
       [](const fs::path& path) {
         {
           auto db = Connection::open(path.string());
           ASSERT_TRUE(db && db->execute("CREATE TABLE t (a); CREATE INDEX i ON t (a)"));
         }
         // The schema table's page starts after the 100-byte file header.
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(100);
         file << std::string(200, '\xff');
       },
       SQLITE_CORRUPT, "database disk image is malformed"},
      {"a directory", [](const fs::path& path) { fs::create_directories(path); },
       SQLITE_CANTOPEN, "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto o = options(2, 0);
    o.connection_wait = 60s;  // "at once" is anything well inside it
    fs::create_directories(fs::path(o.path).parent_path());
    c.make(o.path);

    auto pool = DbPool::open(o);
    ASSERT_TRUE(pool);
    const auto start = std::chrono::steady_clock::now();
    auto got = pool->get();
    ASSERT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(got.error().kind, ErrorKind::SqlError);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_TRUE(got.error().text.starts_with(c.text)) << got.error().text;
    EXPECT_EQ(pool->open_count(), 0u);

    o.min_idle = 1;
    auto filled = DbPool::open(o);
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().kind, ErrorKind::SqlError);
    EXPECT_EQ(filled.error().code, c.code);
    EXPECT_TRUE(filled.error().text.starts_with(c.text)) << filled.error().text;
  }
}

// A lock another connection holds is worth waiting for: it is retried until the wait ends.
TEST_F(PoolTest, BusyFileIsRetriedUntilTheWaitEnds) {
  auto o = options(1, 0);
  o.setup = [](Connection& c) { return c.execute("PRAGMA journal_mode = WAL"); };  // no time-out
  fs::create_directories(fs::path(o.path).parent_path());
  auto holder = Connection::open(o.path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("CREATE TABLE t (a); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"));
  auto pool = DbPool::open(o);
  ASSERT_TRUE(pool);

  const auto start = std::chrono::steady_clock::now();
  auto locked = pool->get();
  ASSERT_FALSE(locked);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(locked.error().kind, ErrorKind::SqlPoolError);
  EXPECT_EQ(locked.error().text, "timed out waiting for connection: database is locked");

  // A wait that outlasts the lock: the holder lets go once the check-out has found the file
  // busy and waits to try again.
  o.connection_wait = 60s;
  auto patient = DbPool::open(o);
  ASSERT_TRUE(patient);
  std::thread release([&] {
    while (patient->waiting_count() == 0) std::this_thread::yield();
    (void)holder->execute("COMMIT");
  });
  auto connection = patient->get();
  release.join();
  ASSERT_TRUE(connection) << connection.error().text;
}

TEST_F(PoolTest, FailingSetUpIsReportedAtOnceAndKeepsConnectionFromCallers) {
  auto o = options(1, 0);
  o.connection_wait = 60s;  // "at once" is anything well inside it
  o.setup = [](Connection&) -> std::expected<void, Error> {
    return std::unexpected(Error::sql("set-up refused"));
  };
  auto pool = DbPool::open(o);
  ASSERT_TRUE(pool);
  const auto start = std::chrono::steady_clock::now();
  auto connection = pool->get();
  ASSERT_FALSE(connection);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(connection.error().text, "set-up refused");
  EXPECT_EQ(pool->open_count(), 0u);
}

// A caller that left BEGIN open (an early return without a guard) must not hand the next user
// its transaction, nor keep the write lock from the file's other connections.
TEST_F(PoolTest, ConnectionReturnedInsideATransactionIsRolledBack) {
  auto pool = DbPool::open(options(1, 1));
  ASSERT_TRUE(pool);
  {
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute("CREATE TABLE t (a)"));
    ASSERT_TRUE((*connection)->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  }
  auto other = Connection::open(options(1, 1).path);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->execute("INSERT INTO t VALUES (2)"));

  auto connection = pool->get();
  ASSERT_TRUE(connection);
  EXPECT_FALSE((*connection)->in_transaction());
  EXPECT_EQ(first_value(**connection, "SELECT group_concat(a) FROM t"), "2");
  EXPECT_EQ(pool->open_count(), 1u);
}

// A guard kept past its check-out must not keep watching (and refusing the commits of) the
// connection's next user, nor touch the connection when it finally goes.
TEST_F(PoolTest, TransactionGuardOutlivingItsCheckOutIsDetached) {
  auto pool = DbPool::open(options(1, 1));
  ASSERT_TRUE(pool);
  std::optional<Transaction> stale;
  {
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute("CREATE TABLE t (a)"));
    auto tx = Transaction::begin(**connection);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*connection)->execute("INSERT INTO t VALUES (1)"));
    stale.emplace(std::move(*tx));
  }
  EXPECT_FALSE(stale->is_open());
  auto committed = stale->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, SQLITE_MISUSE);

  auto connection = pool->get();
  ASSERT_TRUE(connection);
  auto tx = Transaction::begin(**connection);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*connection)->execute("INSERT INTO t VALUES (2)"));
  stale.reset();
  EXPECT_TRUE(tx->is_open());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(first_value(**connection, "SELECT group_concat(a) FROM t"), "2");
}

// The returning thread takes a statement still on loan back into the cache, so a handle kept
// past its check-out can neither reach the next user's connection nor disturb its loans.
TEST_F(PoolTest, StatementHandleOutlivingItsCheckOutIsRevoked) {
  auto pool = DbPool::open(options(1, 1));
  ASSERT_TRUE(pool);
  std::optional<CachedStatement> stale;
  {
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2)"));
    auto select = (*connection)->cached("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(select);
    ASSERT_EQ((*select)->step(), true);  // mid-read
    stale.emplace(std::move(*select));
    EXPECT_FALSE(stale->is_revoked());
  }
  EXPECT_TRUE(stale->is_revoked());
  auto step = (*stale)->step();
  auto bound = (*stale)->bind(1, Value{});
  auto bound_text = (*stale)->bind_unowned_text(1, "x");
  ASSERT_FALSE(step || bound || bound_text);
  for (const Error& refused : {step.error(), bound.error(), bound_text.error()}) {
    EXPECT_EQ(refused.kind, ErrorKind::SqlError);
    EXPECT_EQ(refused.code, SQLITE_MISUSE);
    EXPECT_EQ(refused.text, "statement's connection was handed back");
  }
  EXPECT_EQ((*stale)->row().column_count(), 0);
  EXPECT_EQ((*stale)->row().column_name(0), "");

  auto connection = pool->get();
  ASSERT_TRUE(connection);
  EXPECT_TRUE((*connection)->is_cached("SELECT a FROM t ORDER BY a"));
  auto fresh = (*connection)->cached("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(fresh);
  ASSERT_EQ((*fresh)->step(), true);
  EXPECT_EQ((*fresh)->row().int64(0), 1);  // reset when taken back
  stale.reset();
  ASSERT_EQ((*fresh)->step(), true);
  EXPECT_EQ((*fresh)->row().int64(0), 2);
  EXPECT_FALSE(fresh->is_revoked());
}

// Run under ThreadSanitizer: a handle used and dropped on one thread after its check-out ended,
// while another thread has the same connection and works through the same cached text.
TEST_F(PoolTest, HandleOutlivingItsCheckOutLeavesTheNextUserAlone) {
  auto pool = DbPool::open(options(1, 1));
  ASSERT_TRUE(pool);
  {
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2), (3)"));
  }
  const std::string sql = "SELECT a FROM t";
  for (int round = 0; round < 20; ++round) {
    std::optional<CachedStatement> stale;
    {
      auto connection = pool->get();
      ASSERT_TRUE(connection);
      auto select = (*connection)->cached(sql);
      ASSERT_TRUE(select);
      (void)(*select)->step();
      stale.emplace(std::move(*select));
    }
    std::thread next_user([&] {
      auto connection = pool->get();
      if (!connection) return;
      for (int i = 0; i < 50; ++i) {
        auto select = (*connection)->cached(sql);
        if (!select) return;
        while ((*select)->step().value_or(false)) {
        }
      }
    });
    for (int i = 0; i < 50; ++i) (void)(*stale)->step();
    stale.reset();
    next_user.join();
  }
}

TEST_F(PoolTest, IdleConnectionsPastTheirTimeOutAreReplaced) {
  auto o = options(1, 1);
  o.idle_timeout = 1ms;
  auto pool = DbPool::open(o);
  ASSERT_TRUE(pool);
  std::this_thread::sleep_for(5ms);
  {
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute("CREATE TEMP TABLE marker (x)"));
  }
  std::this_thread::sleep_for(5ms);
  auto connection = pool->get();
  ASSERT_TRUE(connection);
  // A temp table lives only as long as its connection.
  EXPECT_FALSE((*connection)->execute("SELECT * FROM temp.marker"));
  EXPECT_EQ(pool->open_count(), 1u);
}

TEST_F(PoolTest, AWritePoolLeavesItsCheckpointsToItsOwnThread) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background);
    fs::remove_all(dir_);
    auto o = options(1, 1);
    o.checkpoint_in_background = background;
    auto opened = DbPool::open(o);
    ASSERT_TRUE(opened) << opened.error().text;
    std::optional<DbPool> pool(std::move(*opened));
    const auto file_size = [&] { return fs::file_size(o.path); };
    {
      auto connection = pool->get();
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->get().execute("CREATE TABLE t (x BLOB)"));
    }
    const auto before = file_size();
    // 1,200 pages of log in commits of 20, each its own check-out as the writes make them.
    std::uintmax_t right_after = 0;
    for (int i = 0; i < 60; ++i) {
      auto connection = pool->get();
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->get().execute("INSERT INTO t VALUES (zeroblob(80000))"));
      if (i == 59) right_after = file_size();
    }
    if (!background) {
      // SQLite's own checkpoint ran inside the commit that took the log past 1,000 pages.
      EXPECT_GT(right_after, before);
      continue;
    }
    // The pool's thread copies the log into the file, without any commit waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (file_size() <= before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(file_size(), before);
    // Dropping the pool stops and joins its thread; the log went into the file.
    pool.reset();
    auto reopened = Connection::open(o.path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(first_value(*reopened, "SELECT COUNT(*) FROM t"), "60");
  }
}

// The log's truncation never waits: while a reader holds an older part of the log or a writer
// is in a transaction it gives false at once, having taken no lock a writer needs (a write of a
// connection that waits for none goes through beside it), and with neither it leaves no log.
TEST_F(PoolTest, TheLogsTruncationGoesOnlyWhenNothingHoldsItAndNeverWaits) {
  enum class Holder { Reader, Writer, Nobody };
  for (const bool background : {false, true}) {
    for (const Holder holder : {Holder::Reader, Holder::Writer, Holder::Nobody}) {
      SCOPED_TRACE(std::to_string(background) + " " + std::to_string(static_cast<int>(holder)));
      fs::remove_all(dir_);
      auto o = options(1, 1);
      o.checkpoint_in_background = background;
      auto pool = DbPool::open(o);
      ASSERT_TRUE(pool) << pool.error().text;
      const auto write = [&] {
        auto connection = pool->get();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->get().execute("INSERT INTO t VALUES (zeroblob(40000))"));
      };
      {
        auto connection = pool->get();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->get().execute("CREATE TABLE t (x BLOB)"));
      }
      write();
      // Connections that wait for no lock: the holder, and a writer beside the truncation.
      auto held = Connection::open(o.path);
      auto beside = Connection::open(o.path);
      ASSERT_TRUE(held && beside);
      sqlite3_busy_timeout(held->handle(), 0);
      sqlite3_busy_timeout(beside->handle(), 0);
      if (holder == Holder::Reader) {
        ASSERT_TRUE(held->execute("BEGIN"));
        EXPECT_EQ(first_value(*held, "SELECT COUNT(*) FROM t"), "1");
        write();  // past the reader's snapshot
      } else if (holder == Holder::Writer) {
        ASSERT_TRUE(held->execute("BEGIN IMMEDIATE"));
      }
      auto truncated = pool->try_truncate_log();
      ASSERT_TRUE(truncated) << truncated.error().text;
      EXPECT_EQ(*truncated, holder == Holder::Nobody);
      if (holder == Holder::Reader) {
        EXPECT_TRUE(beside->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT"));
      }
      if (holder == Holder::Nobody) EXPECT_EQ(fs::file_size(o.path + "-wal"), 0u);
      if (holder != Holder::Nobody) {
        ASSERT_TRUE(held->execute("COMMIT"));
        auto later = pool->try_truncate_log();
        ASSERT_TRUE(later) << later.error().text;
        EXPECT_TRUE(*later);  // once the holder has let go
        EXPECT_EQ(fs::file_size(o.path + "-wal"), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace quib::database
