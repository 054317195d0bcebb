// The write pools' checkpointer, with limits of a few pages: the log is copied whole and starts
// over once the writes pause, and a writer that never pauses keeps it under the ceiling.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "quib/database/pool.hpp"
#include "quib/database/sqlite.hpp"
#include "checkpoint_passes.hpp"
#include "temp_dir.hpp"
#include "wal_checkpointer.hpp"

namespace quib::database {
namespace {

namespace fs = std::filesystem;
constexpr std::uintmax_t kFrameBytes = 4096 + 24;

Connection open_watched(const std::string& path, detail::WalCheckpointer& checkpointer) {
  auto connection = Connection::open(path);
  EXPECT_TRUE(connection && init_connection(*connection));
  checkpointer.watch(*connection);
  return std::move(*connection);
}

// A database with a table `t`, its writer watched by a checkpointer of `limits` (closed first).
struct WatchedLog {
  explicit WatchedLog(detail::CheckpointLimits limits)
      : checkpointer(path, limits, passes.observer()), writer(open_watched(path, checkpointer)) {
    EXPECT_TRUE(writer.execute("CREATE TABLE t (x BLOB)"));
  }
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  Passes passes;
  detail::WalCheckpointer checkpointer;
  Connection writer;
};

// The log's frames now, from a passive checkpoint of the test's own (nothing left to copy).
int log_frames(Connection& connection) {
  int log = -1;
  int copied = -1;
  sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  return log;
}

TEST(WalCheckpointer, TheLogStartsOverOnceItsWritesPause) {
  WatchedLog db({.wake = 10, .ceiling = 1'000'000});
  auto& [dir, path, passes, checkpointer, writer] = db;
  // Each commit some 30 pages, past the wake: the last pass may have started before the last
  // commit, and the one after it is what copies the log whole.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (zeroblob(120000))"));
  // No wake comes for the last commits' pages: the pause itself brings the pass.
  ASSERT_TRUE(passes.wait_caught_up());
  const auto length = fs::file_size(path + "-wal");
  ASSERT_GT(length, 30 * kFrameBytes);  // a commit at least (the log may have started over already)

  // The next commit writes from the log's start: the file does not grow, the log is short.
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (zeroblob(100))"));
  EXPECT_EQ(fs::file_size(path + "-wal"), length);
  EXPECT_LT(log_frames(writer), 10);
  auto count = writer.prepare("SELECT count(*), sum(length(x)) FROM t");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->row().int64(0), 21);
  EXPECT_EQ(count->row().int64(1), 20 * 120000 + 100);
}

// A log that a reader held back, with the thread asleep since, is copied at the pause after the
// next commit, though that commit is far from the next wake: the commit that finds frames no pass
// has seen wakes the thread.
TEST(WalCheckpointer, ACommitAfterAHeldBackPassWakesTheThread) {
  WatchedLog db({.wake = 10, .ceiling = 1'000'000});
  auto& [dir, path, passes, checkpointer, writer] = db;
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (zeroblob(10))"));
  auto reader = Connection::open(path);
  ASSERT_TRUE(reader && init_connection(*reader));
  auto snapshot = reader->prepare("SELECT x FROM t");
  ASSERT_TRUE(snapshot && snapshot->step().value_or(false));
  // Past the wake: a pass copies what the reader lets it, and one more at the pause copies
  // nothing new; the thread then sleeps.
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (zeroblob(50000))"));
  ASSERT_TRUE(passes.wait_finished(2)) << "the passes after the wake did not run";
  snapshot->reset();
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (zeroblob(10))"));
  ASSERT_TRUE(passes.wait_caught_up()) << "no pass copied the log after the last commit";
  // Copied whole: the next commit starts the log over.
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (zeroblob(10))"));
  EXPECT_LT(log_frames(writer), 10);
}

// However the thread's passes fall beside the commits (they run after nearly every commit here),
// the log's file never grows past the ceiling and the commit that crossed it.
TEST(WalCheckpointer, AWriterThatNeverPausesKeepsTheLogUnderTheCeiling) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  constexpr int kCeiling = 300;
  Passes passes;
  {
    detail::WalCheckpointer checkpointer(path, {.wake = 10, .ceiling = kCeiling}, passes.observer());
    Connection writer = open_watched(path, checkpointer);
    ASSERT_TRUE(writer.execute("CREATE TABLE t (x BLOB)"));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (zeroblob(120000))"));
    }
    // 9,000 pages written, each commit about 31 of them.
    EXPECT_LE(fs::file_size(path + "-wal"), 32 + (kCeiling + 40) * kFrameBytes);
    EXPECT_GT(passes.starts(), 0);
  }
  auto reader = Connection::open(path);
  ASSERT_TRUE(reader);
  auto check = reader->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(check->row().text(0), "ok");
}

// In the midst of a burst (no pause comes: the quiet the thread waits for is an hour) the passes
// copy the log whole and never take the write lock, so no commit waits for one: a restart
// checkpoint would hold that lock, and the commit beside it sleep in SQLite's busy handler.
TEST(WalCheckpointer, APassInTheMidstOfABurstNeverHoldsACommitBack) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  Passes passes;
  int waits = 0;  // the writer's, for a lock another connection held
  {
    detail::WalCheckpointer checkpointer(path, {.wake = 10, .ceiling = 1'000'000, .quiet = std::chrono::hours(1)},
                                         passes.observer());
    Connection writer = open_watched(path, checkpointer);
    ASSERT_TRUE(writer.execute("CREATE TABLE t (x BLOB)"));
    sqlite3_busy_handler(
        writer.handle(),
        [](void* count, int) {
          ++*static_cast<int*>(count);
          return 1;  // tried again at once
        },
        &waits);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (zeroblob(120000))"));
  }
  EXPECT_GT(passes.wholes(), 0);
  EXPECT_EQ(waits, 0);
  auto reader = Connection::open(path);
  ASSERT_TRUE(reader);
  auto count = reader->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->row().int64(0), 300);
}

}  // namespace
}  // namespace quib::database
