// Checkpoints of a WAL database on a thread of their own, so that no write transaction pays for
// copying the log back into the file and syncing both: SQLite otherwise does that inside the
// COMMIT that takes the log past 1,000 pages, a stall of milliseconds every few dozen sends.
// The pool's write connections report the log's size after each commit; each time it has grown
// by kCheckpointPages since the thread was last woken, the thread runs a passive checkpoint on a
// connection of its own, which waits for no reader or writer. The log starts over at the first
// commit after a checkpoint that left nothing behind. Under writes without a pause the thread is
// always a little behind, so the log only grows; once it reaches kInlineCheckpointPages the
// committing connection checkpoints the rest (little: the thread has copied the most) as SQLite
// would, and the log starts over.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "quib/database/sqlite.hpp"

namespace quib::database::detail {

inline constexpr int kCheckpointPages = 1000;  // SQLite's own automatic checkpoint
// The commit that checkpoints inline waits for the syncs, a stall of a tenth of a second or more
// on a slow disk: past this many pages (128 MB) only, so a busy stream meets it seldom.
inline constexpr int kInlineCheckpointPages = 32 * kCheckpointPages;

// Owned by the pool, which closes every connection it watches before destroying it; destroying
// it stops the thread and joins it. Its own connection is opened on the thread, on first need,
// and closed there.
class WalCheckpointer {
 public:
  explicit WalCheckpointer(std::string path);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Makes `connection` (of the same file, closed before this checkpointer goes) report its log
  // here after each commit instead of checkpointing inside the commit.
  void watch(Connection& connection);

  // Checkpoints the thread has run, for tests.
  int checkpoints() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void loop();

  std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;      // guarded by mutex_
  int woken_at_ = 0;      // the log's pages when the thread was last woken; guarded by mutex_
  bool stopped_ = false;  // guarded by mutex_
  int checkpoints_ = 0;   // guarded by mutex_
  std::thread thread_;
};

}  // namespace quib::database::detail
