#include "wal_checkpointer.hpp"

#include <sqlite3.h>

#include <memory>
#include <utility>

#include "quib/database/pool.hpp"

namespace quib::database::detail {

WalCheckpointer::WalCheckpointer(std::string path, CheckpointLimits limits,
                                 CheckpointObserver observer)
    : path_(std::move(path)),
      limits_(limits),
      observer_(std::move(observer)),
      thread_([this] { loop(); }) {}

WalCheckpointer::~WalCheckpointer() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void WalCheckpointer::watch(Connection& connection) {
  // Replaces SQLite's automatic checkpoint, which is itself a commit hook.
  sqlite3_wal_hook(connection.handle(), &WalCheckpointer::on_commit, this);
}

int WalCheckpointer::checkpoints() const {
  const std::lock_guard lock(mutex_);
  return checkpoints_;
}

int truncate_without_waiting(sqlite3* db) {
  int log = -1;
  int copied = -1;
  const int passive = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (passive != SQLITE_OK) return passive;
  if (copied < log) return SQLITE_BUSY;  // a reader holds back the rest
  return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

int WalCheckpointer::try_truncate(Connection& connection) {
  {
    std::unique_lock lock(mutex_);
    passed_.wait(lock, [&] { return !running_; });
    ++inline_;
  }
  const int result = truncate_without_waiting(connection.handle());
  {
    const std::lock_guard lock(mutex_);
    --inline_;
  }
  wake_.notify_one();
  return result;
}

// Runs on the committing thread with the write lock released; wakes the thread once for every
// `wake` pages the log grows (a wake for each commit would sync the files for each) and once when
// a log of that size has frames no pass has seen, and checkpoints itself only when the log has
// reached the ceiling.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto& checkpointer = *static_cast<WalCheckpointer*>(self);
  if (checkpointer.observer_.committed) checkpointer.observer_.committed(pages);
  if (pages >= checkpointer.limits_.ceiling) {
    // After the thread's pass, if one runs: SQLite refuses a checkpoint beside another, and the
    // log would grow on.
    {
      std::unique_lock lock(checkpointer.mutex_);
      ++checkpointer.commits_;
      checkpointer.passed_.wait(lock, [&] { return !checkpointer.running_; });
      ++checkpointer.inline_;
    }
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
      const std::lock_guard lock(checkpointer.mutex_);
      --checkpointer.inline_;
    }
    checkpointer.wake_.notify_one();
    return SQLITE_OK;
  }
  {
    const std::lock_guard lock(checkpointer.mutex_);
    ++checkpointer.commits_;
    if (pages < checkpointer.woken_at_) checkpointer.woken_at_ = 0;  // the log started over
    const bool due = pages >= checkpointer.woken_at_ + checkpointer.limits_.wake;
    const bool newly_pending = !checkpointer.pending_ && pages >= checkpointer.limits_.wake;
    if (pages >= checkpointer.limits_.wake) checkpointer.pending_ = true;
    if (due) {
      checkpointer.woken_at_ = pages;
      checkpointer.due_ = true;
    }
    if (!due && !newly_pending) return SQLITE_OK;
  }
  checkpointer.wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::loop() {
  std::unique_ptr<Connection> own;
  int last_log = -1;
  int last_copied = -1;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return due_ || pending_ || stopped_; });
    if (stopped_) break;
    if (!due_) {
      // Frames no pass has seen: copied at the first pause of the commits, so that the writer
      // after it starts the log over.
      const long long seen = commits_;
      if (wake_.wait_for(lock, limits_.quiet, [this] { return due_ || stopped_; }) || commits_ != seen) {
        continue;
      }
    }
    wake_.wait(lock, [this] { return inline_ == 0 || stopped_; });
    if (stopped_) break;
    due_ = false;
    pending_ = false;  // this pass sees every commit so far; those after it set it again
    running_ = true;
    lock.unlock();
    if (!own) {
      // A connection that cannot be opened now is tried again at the next report; meanwhile
      // the log grows until the committing connection checkpoints it.
      if (auto opened = Connection::open(path_); opened && init_connection(*opened)) {
        own = std::make_unique<Connection>(std::move(*opened));
        // Its checkpoints never wait for a lock: another try comes at the next pause.
        sqlite3_busy_timeout(own->handle(), 0);
      }
    }
    int log = -1;
    int copied = -1;
    int result = SQLITE_ERROR;
    if (own) {
      if (observer_.starts) observer_.starts();
      result = sqlite3_wal_checkpoint_v2(own->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                         &copied);
      if (observer_.ended) observer_.ended(log, copied);
    }
    // Tried again at the next pause when another checkpoint held the log, or when a reader held
    // back part of it and the pass still copied something; a pass that copied nothing new waits
    // for the next commit instead of trying at every pause.
    const bool moved = log != last_log || copied != last_copied;
    last_log = log;
    last_copied = copied;
    lock.lock();
    running_ = false;
    if (result == SQLITE_OK) ++checkpoints_;
    if (result == SQLITE_BUSY || (result == SQLITE_OK && copied < log && moved)) pending_ = true;
    lock.unlock();
    passed_.notify_all();
    lock.lock();
  }
  lock.unlock();
  own.reset();
}

}  // namespace quib::database::detail
