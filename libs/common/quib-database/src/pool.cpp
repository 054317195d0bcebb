// The connection pool: idle connections kept in a stack (the most recently used goes out first,
// so the others age out), connections opened on demand up to the maximum, and check-outs that
// give up at their deadline with the pool's error.
#include "quib/database/pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "connection_state.hpp"
#include "quib/checks/checks.hpp"
#include "wal_checkpointer.hpp"

namespace quib::database {

using Clock = std::chrono::steady_clock;

namespace {

// How long a check-out waits before trying again after failing to open a connection.
constexpr std::chrono::milliseconds kRetryDelay{50};

// Failures that another connection's lock causes and its release cures: busy and locked files,
// and a lost race for a WAL lock (SQLite gives up on those after a few tries of its own). A file
// that is not a database, a damaged image, a path that cannot be opened or written, or a set-up
// hook's own refusal stays as it is however long one waits.
bool is_transient(const Error& error) {
  switch (error.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL: return true;
    default: return false;
  }
}

[[nodiscard]] std::expected<void, Error> check(int code, sqlite3* db) {
  if (code == SQLITE_OK) return {};
  return std::unexpected(
      Error::sql(std::string(sqlite3_errstr(code)) + ": " + sqlite3_errmsg(db), code));
}

}  // namespace

std::expected<void, Error> init_connection(Connection& connection) {
  // The time-out first: switching to WAL reads the file, and another connection's lock must
  // make that wait rather than fail at once.
  if (auto s = check(sqlite3_busy_timeout(connection.handle(), 5000), connection.handle()); !s) {
    return s;
  }
  // Foreign keys next: nothing should run on this connection without them.
  if (auto s = connection.execute("PRAGMA foreign_keys = ON"); !s) return s;
  if (auto s = connection.execute("PRAGMA journal_mode = WAL"); !s) return s;
  return connection.execute("PRAGMA synchronous = NORMAL");
}

struct PooledConnection::Shared {
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point opened;
    Clock::time_point idle_since;
  };

  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable returned;
  // Before the connections, so that it outlives every one it watches.
  std::unique_ptr<detail::WalCheckpointer> checkpointer;
  std::vector<Idle> idle;
  std::size_t open = 0;  // idle, checked out, and being opened
  std::size_t waiting = 0;  // check-outs blocked until a return or their next try
  std::optional<std::string> last_error;

  // What the count relies on, under the lock: every idle connection is counted among the open
  // ones, and no more are open than the maximum. A count that drifted would, without a word,
  // refuse check-outs for good or open connections past the limit.
  void check_counts() const { QUIB_CHECK(idle.size() <= open && open <= options.max_size); }
  // One connection fewer; the count never wraps below zero.
  void closed_one() {
    QUIB_CHECK(open > 0);
    --open;
  }

  bool expired(const Idle& entry, Clock::time_point now) const {
    return now - entry.opened >= options.max_lifetime ||
           now - entry.idle_since >= options.idle_timeout;
  }

  // Caller holds the lock. The closed connections are handed back so that closing them
  // happens outside it.
  std::vector<Idle> take_expired(Clock::time_point now) {
    std::vector<Idle> closed;
    auto keep = std::partition(idle.begin(), idle.end(),
                               [&](const Idle& entry) { return !expired(entry, now); });
    std::move(keep, idle.end(), std::back_inserter(closed));
    idle.erase(keep, idle.end());
    QUIB_CHECK(closed.size() <= open);
    open -= closed.size();
    return closed;
  }

  std::string timeout_text() const {
    std::string text(kPoolTimeoutText);
    if (last_error) text += ": " + *last_error;
    return text;
  }
};

PooledConnection::PooledConnection(std::shared_ptr<Shared> pool,
                                   std::unique_ptr<Connection> connection,
                                   Clock::time_point opened)
    : pool_(std::move(pool)), connection_(std::move(connection)), opened_(opened) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    opened_ = other.opened_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (!pool_ || !connection_) return;
  // Statements still on loan are taken back here, on the returning thread, before another
  // thread can get the connection. A transaction left open would pass to the next user and
  // keep the write lock meanwhile; one that will not roll back makes the connection unfit to
  // lend again.
  connection_->take_back_statements();
  connection_->state_->detach_guard();
  std::unique_ptr<Connection> closing;
  try {
    (void)detail::roll_back(*connection_);
  } catch (...) {
    // Only an allocation can throw; the check below then closes the connection.
  }
  const bool unfit = connection_->in_transaction();
  {
    std::lock_guard lock(pool_->mutex);
    const auto now = Clock::now();
    if (unfit || now - opened_ >= pool_->options.max_lifetime) {
      closing = std::move(connection_);
      pool_->closed_one();
    } else {
      pool_->idle.push_back({std::move(connection_), opened_, now});
    }
    pool_->check_counts();
  }
  pool_->returned.notify_one();
  pool_.reset();
}

std::expected<DbPool, Error> DbPool::open(PoolOptions options) {
  const std::filesystem::path parent = std::filesystem::path(options.path).parent_path();
  if (!parent.empty()) {
    std::error_code code;
    std::filesystem::create_directories(parent, code);
    if (code) return std::unexpected(Error{ErrorKind::Io, code.message()});
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  if (shared->options.checkpoint_in_background) {
    shared->checkpointer = std::make_unique<detail::WalCheckpointer>(shared->options.path);
    shared->options.setup = [setup = std::move(shared->options.setup),
                             checkpointer = shared->checkpointer.get()](
                                Connection& connection) -> std::expected<void, Error> {
      if (setup) {
        if (auto set_up = setup(connection); !set_up) return set_up;
      }
      checkpointer->watch(connection);
      return {};
    };
  }
  shared->options.max_size = std::max<std::size_t>(shared->options.max_size, 1);
  shared->options.min_idle = std::min(shared->options.min_idle, shared->options.max_size);
  DbPool pool(std::move(shared));

  // Fill to the idle minimum now so the first users do not pay for opening.
  std::vector<PooledConnection> filled;
  for (std::size_t i = 0; i < pool.shared_->options.min_idle; ++i) {
    auto connection = pool.get();
    if (!connection && connection.error().kind == ErrorKind::SqlPoolError) {
      return std::unexpected(Error{ErrorKind::Database, std::move(connection.error().text)});
    }
    if (!connection) return std::unexpected(std::move(connection.error()));
    filled.push_back(std::move(*connection));
  }
  return pool;
}

std::expected<PooledConnection, Error> DbPool::get() {
  Shared& s = *shared_;
  const auto deadline = Clock::now() + s.options.connection_wait;
  std::unique_lock lock(s.mutex);
  while (true) {
    auto closing = s.take_expired(Clock::now());
    if (!s.idle.empty()) {
      Shared::Idle entry = std::move(s.idle.back());
      s.idle.pop_back();
      lock.unlock();
      closing.clear();
      // Every return rolls back, so this only guards against one that failed unnoticed.
      if (!entry.connection->in_transaction()) {
        return PooledConnection(shared_, std::move(entry.connection), entry.opened);
      }
      entry.connection.reset();
      lock.lock();
      s.closed_one();
      continue;
    }
    if (s.open < s.options.max_size) {
      ++s.open;
      s.check_counts();
      lock.unlock();
      closing.clear();
      auto opened = Connection::open(s.options.path);
      if (opened && s.options.setup) {
        if (auto set_up = s.options.setup(*opened); !set_up) opened = std::unexpected(set_up.error());
      }
      if (opened) {
        return PooledConnection(shared_, std::make_unique<Connection>(std::move(*opened)),
                                Clock::now());
      }
      lock.lock();
      s.closed_one();
      s.last_error = opened.error().text;
      s.returned.notify_one();
      if (!is_transient(opened.error())) return std::unexpected(std::move(opened.error()));
      const auto now = Clock::now();
      if (now >= deadline) break;
      ++s.waiting;
      s.returned.wait_until(lock, std::min(deadline, now + kRetryDelay));
      --s.waiting;
      continue;
    }
    ++s.waiting;
    const auto woken = s.returned.wait_until(lock, deadline);
    --s.waiting;
    if (woken == std::cv_status::timeout && s.idle.empty() && s.open >= s.options.max_size) break;
  }
  return std::unexpected(Error{ErrorKind::SqlPoolError, s.timeout_text()});
}

std::expected<bool, Error> DbPool::try_truncate_log() {
  auto opened = Connection::open(shared_->options.path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto ready = init_connection(*opened); !ready) return std::unexpected(std::move(ready.error()));
  sqlite3* db = opened->handle();
  sqlite3_busy_timeout(db, 0);
  const int result = shared_->checkpointer ? shared_->checkpointer->try_truncate(*opened)
                                           : detail::truncate_without_waiting(db);
  if (result == SQLITE_BUSY || result == SQLITE_LOCKED) return false;
  if (auto checked = check(result, db); !checked) return std::unexpected(std::move(checked.error()));
  return true;
}

std::size_t DbPool::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

std::size_t DbPool::open_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open;
}

std::size_t DbPool::waiting_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

const PoolOptions& DbPool::options() const { return shared_->options; }

}  // namespace quib::database
