// A pool of SQLite connections over one database file. Check-outs wait a bounded time and then
// fail with the pool's error instead of blocking forever; every new connection runs the set-up
// hook before anyone gets it. The pool is a shared handle: copies share the same connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "quib/database/error.hpp"
#include "quib/database/sqlite.hpp"

namespace quib::database {

// The text of a check-out that found no connection in time; the last failure to open one
// follows after ": " when there was one.
inline constexpr std::string_view kPoolTimeoutText = "timed out waiting for connection";

// A 5 s busy time-out (set first, so the pragmas after it wait for a locked file), foreign keys
// on, WAL journal and synchronous NORMAL. The schema's ON DELETE CASCADE rules depend on the
// foreign keys and Debian's SQLite builds them off by default.
[[nodiscard]] std::expected<void, Error> init_connection(Connection& connection);

struct PoolOptions {
  std::string path;
  std::size_t max_size = 10;
  std::size_t min_idle = 1;
  std::chrono::milliseconds connection_wait{10'000};
  // Idle connections past either limit are closed when the pool next looks at them.
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::function<std::expected<void, Error>(Connection&)> setup = init_connection;
  // For the pool of a WAL file's writes: its connections leave the checkpoints to a thread the
  // pool owns, so that no commit pays for one. The thread stops when the pool goes.
  bool checkpoint_in_background = false;
};

class DbPool;

// A checked-out connection; going out of scope hands it back to its pool. A transaction still
// open then is rolled back (the connection is closed if that fails), so the next user never
// inherits it. A Transaction guard on the connection must end before the check-out does.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() { return *connection_; }
  Connection* operator->() { return connection_.get(); }
  Connection& get() { return *connection_; }

 private:
  friend class DbPool;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> connection,
                   std::chrono::steady_clock::time_point opened);
  void give_back();

  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point opened_;
};

class DbPool {
 public:
  // Creates the file's parent directories (Io on failure), then opens `min_idle` connections.
  // A failure waiting cannot cure comes back as get() gives it; running out of the connection
  // wait gives Database with the pool's time-out text.
  [[nodiscard]] static std::expected<DbPool, Error> open(PoolOptions options);

  // Waits at most the connection wait for an idle or newly opened connection; then fails with
  // SqlPoolError and the pool's time-out text. Opening is retried within the wait only while it
  // fails on a busy or locked file; any other failure to open or set up a connection is returned
  // at once as it came (SQLite's text and code for SQLite's failures).
  [[nodiscard]] std::expected<PooledConnection, Error> get();

  // Copies the WAL log whole into the file and truncates it to nothing if that can go now: a log
  // grown by a burst of writes otherwise keeps its size on disk for as long as the program runs.
  // On a connection of its own, beside the background checkpoints if the pool has them, so the
  // pool's connections stay free, and without waiting for anyone: false, having copied what it
  // could, while a reader still reads an older part of the log or a writer is in a transaction
  // (the caller tries again later). No writer waits on it beyond the moment the truncation
  // itself takes. An error when the connection cannot be opened or the checkpoint fails.
  [[nodiscard]] std::expected<bool, Error> try_truncate_log();

  std::size_t idle_count() const;
  std::size_t open_count() const;
  // Check-outs now blocked in get(), waiting for a return or their next try to open.
  std::size_t waiting_count() const;
  const PoolOptions& options() const;

 private:
  using Shared = PooledConnection::Shared;
  explicit DbPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quib::database
