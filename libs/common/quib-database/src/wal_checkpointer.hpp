// Checkpoints of a WAL database on a thread of their own, so that no write transaction pays for
// copying the log back into the file and syncing both: SQLite otherwise does that inside the
// COMMIT that takes the log past 1,000 pages, a stall of milliseconds every few dozen sends.
// The pool's write connections report the log's size after each commit; each time it has grown
// by `wake` pages since the thread was last woken, the thread runs a passive checkpoint on a
// connection of its own, which waits for no reader or writer. Once the log has that many pages,
// frames that no pass has seen (the writers went on meanwhile) are copied at the first pause of
// kQuiet in the commits, so the log is copied whole whenever the writes pause, and the writer
// that begins next starts it over, as SQLite does. No restart checkpoint: it takes the write
// lock and copies under it whatever came after the pass, so the commit behind it waits that long
// (a pass's length under a stream of large messages) and then sleeps on in SQLite's busy
// handler. Under writes without such a pause the thread stays a little behind and the log grows;
// once it reaches `ceiling` pages the committing connection waits for the thread's pass, if one
// runs, and checkpoints the rest itself (little: the thread has copied the most) as SQLite
// would, and the log starts over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "quib/database/sqlite.hpp"

namespace quib::database::detail {

inline constexpr int kCheckpointPages = 1000;  // SQLite's own automatic checkpoint
// The commit that checkpoints inline waits for the syncs, a stall of a tenth of a second or more
// on a slow disk: past this many pages (256 MB) only, which a stream reaches only if its writes
// never pause for kQuiet (a WebSocket stream of 16,384 x 1 KiB writes some 38,000 pages).
inline constexpr int kInlineCheckpointPages = 64 * kCheckpointPages;
inline constexpr std::chrono::milliseconds kQuiet{10};

// Copies the whole log into the file and truncates it to nothing if that can go now, on a
// connection whose busy time-out is 0: a passive checkpoint first, which takes no lock a writer
// needs, and the truncation only once that has copied every frame, so the write lock is held
// just for the frames committed between the two and the truncation itself. SQLITE_BUSY, having
// copied what it could, while a reader still reads an older part of the log or a writer is in a
// transaction; never a wait for either (a TRUNCATE checkpoint under the busy time-out waits for
// the readers holding the write lock, so every write waited with it, 5 s, and failed anyway).
int truncate_without_waiting(sqlite3* db);

struct CheckpointLimits {
  int wake = kCheckpointPages;
  int ceiling = kInlineCheckpointPages;
  std::chrono::milliseconds quiet = kQuiet;
};

// For tests: a commit left the log with `pages` (told on the committing thread); a pass starts,
// and ended with the log's frames and those copied into the file (-1 each when it could not run;
// both told on the checkpointer's thread).
struct CheckpointObserver {
  std::function<void(int pages)> committed;
  std::function<void()> starts;
  std::function<void(int log, int copied)> ended;
};

// Owned by the pool, which closes every connection it watches before destroying it; destroying
// it stops the thread and joins it. Its own connection is opened on the thread, on first need,
// and closed there.
class WalCheckpointer {
 public:
  explicit WalCheckpointer(std::string path, CheckpointLimits limits = {},
                           CheckpointObserver observer = {});
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Makes `connection` (of the same file, closed before this checkpointer goes) report its log
  // here after each commit instead of checkpointing inside the commit.
  void watch(Connection& connection);

  // truncate_without_waiting on `connection` (of the same file, its busy time-out 0), after the
  // thread's pass if one runs and with none starting meanwhile (SQLite refuses a checkpoint
  // beside another). The wait for the pass holds no lock a writer needs.
  int try_truncate(Connection& connection);

  // Checkpoints the thread has run, for tests.
  int checkpoints() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void loop();

  std::string path_;
  const CheckpointLimits limits_;
  const CheckpointObserver observer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable passed_;  // a pass ended, for a commit at the ceiling
  bool due_ = false;          // guarded by mutex_
  bool pending_ = false;      // a log of `wake` pages has frames no pass has seen; guarded by mutex_
  int woken_at_ = 0;          // the log's pages when the thread was last woken; guarded by mutex_
  long long commits_ = 0;     // commits reported; guarded by mutex_
  bool running_ = false;      // the thread runs a pass; guarded by mutex_
  int inline_ = 0;            // commits checkpointing at the ceiling; guarded by mutex_
  bool stopped_ = false;      // guarded by mutex_
  int checkpoints_ = 0;       // guarded by mutex_
  std::thread thread_;
};

}  // namespace quib::database::detail
