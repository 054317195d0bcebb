#include "wal_checkpointer.hpp"

#include <sqlite3.h>

#include <memory>
#include <utility>

#include "quib/database/pool.hpp"

namespace quib::database::detail {

WalCheckpointer::WalCheckpointer(std::string path)
    : path_(std::move(path)), thread_([this] { loop(); }) {}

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

// Runs on the committing thread with the write lock released; wakes the thread once for every
// kCheckpointPages the log grows (a wake for each commit would sync the files for each), and
// checkpoints itself only when the log has reached kInlineCheckpointPages.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto& checkpointer = *static_cast<WalCheckpointer*>(self);
  if (pages >= kInlineCheckpointPages) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  {
    const std::lock_guard lock(checkpointer.mutex_);
    if (pages < checkpointer.woken_at_) checkpointer.woken_at_ = 0;  // the log started over
    if (pages < checkpointer.woken_at_ + kCheckpointPages) return SQLITE_OK;
    checkpointer.woken_at_ = pages;
    checkpointer.due_ = true;
  }
  checkpointer.wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::loop() {
  std::unique_ptr<Connection> own;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return due_ || stopped_; });
    if (stopped_) break;
    due_ = false;
    lock.unlock();
    if (!own) {
      // A connection that cannot be opened now is tried again at the next report; meanwhile
      // the log grows until the committing connection checkpoints it.
      if (auto opened = Connection::open(path_); opened && init_connection(*opened)) {
        own = std::make_unique<Connection>(std::move(*opened));
      }
    }
    const bool ran = own && sqlite3_wal_checkpoint_v2(own->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                      nullptr, nullptr) == SQLITE_OK;
    lock.lock();
    if (ran) ++checkpoints_;
  }
  lock.unlock();
  own.reset();
}

}  // namespace quib::database::detail
