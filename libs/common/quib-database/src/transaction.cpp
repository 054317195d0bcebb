// The transaction guard. It watches its connection so that a transaction SQLite ended on its
// own is reported with its cause instead of "cannot commit - no transaction is active".
#include "quib/database/transaction.hpp"

#include <sqlite3.h>

#include <utility>

#include "connection_state.hpp"

namespace quib::database {
namespace {

[[nodiscard]] Error finished_error() {
  return Error::sql("transaction is already committed or rolled back", SQLITE_MISUSE);
}

const StatementKey& begin_statement(TransactionBehavior behavior) {
  static const StatementKey kDeferred("BEGIN DEFERRED");
  static const StatementKey kImmediate("BEGIN IMMEDIATE");
  static const StatementKey kExclusive("BEGIN EXCLUSIVE");
  switch (behavior) {
    case TransactionBehavior::Deferred: return kDeferred;
    case TransactionBehavior::Immediate: return kImmediate;
    case TransactionBehavior::Exclusive: return kExclusive;
  }
  return kImmediate;
}

// BEGIN and COMMIT open and close every write: kept prepared instead of parsed each time.
std::expected<void, Error> run_cached(Connection& connection, const StatementKey& key) {
  auto statement = connection.cached(key);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto step = (*statement)->step();
  if (!step) return std::unexpected(std::move(step.error()));
  return {};
}

}  // namespace

namespace detail {

std::expected<void, Error> roll_back(Connection& connection) {
  if (!connection.in_transaction()) return {};
  // Every read ends here (a read transaction is rolled back, not committed): kept prepared too.
  static const StatementKey kRollback("ROLLBACK");
  auto rolled_back = run_cached(connection, kRollback);
  if (rolled_back || !connection.in_transaction()) return {};
  sqlite3* db = connection.handle();
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    sqlite3_reset(s);
  }
  if (connection.execute("ROLLBACK") || !connection.in_transaction()) return {};
  return rolled_back;
}

}  // namespace detail

std::expected<Transaction, Error> Transaction::begin(Connection& connection,
                                                     TransactionBehavior behavior) {
  // SQLite's own text for a second BEGIN; the check also covers a guard whose transaction
  // SQLite has ended, where a BEGIN would succeed.
  if (connection.state_->guard != nullptr) {
    return std::unexpected(
        Error::sql("cannot start a transaction within a transaction", SQLITE_ERROR));
  }
  if (auto begun = run_cached(connection, begin_statement(behavior)); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  connection.state_->ended_by.reset();
  return Transaction(connection);
}

Transaction::Transaction(Connection& connection) : connection_(&connection) {
  connection.state_->guard = this;
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {
  if (connection_ != nullptr) connection_->state_->guard = this;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    abandon();
    connection_ = std::exchange(other.connection_, nullptr);
    if (connection_ != nullptr) connection_->state_->guard = this;
  }
  return *this;
}

Transaction::~Transaction() { abandon(); }

void Transaction::abandon() noexcept {
  if (connection_ == nullptr) return;
  try {
    (void)detail::roll_back(*connection_);
  } catch (...) {
    // Only an allocation can throw here; the pool rolls back again when the connection returns.
  }
  finish();
}

void Transaction::finish() {
  detail::ConnectionState& state = *connection_->state_;
  state.guard = nullptr;
  state.ended_by.reset();
  connection_ = nullptr;
}

namespace detail {

void ConnectionState::detach_guard() {
  if (guard == nullptr) return;
  guard->connection_ = nullptr;
  guard = nullptr;
  ended_by.reset();
}

}  // namespace detail

bool Transaction::is_open() const {
  return connection_ != nullptr && connection_->in_transaction();
}

std::expected<void, Error> Transaction::check_open() {
  if (connection_ == nullptr) return std::unexpected(finished_error());
  if (connection_->in_transaction()) return {};
  return std::unexpected(connection_->state_->ended_error());
}

std::expected<void, Error> Transaction::commit() {
  if (auto open = check_open(); !open) {
    if (connection_ != nullptr) finish();
    return open;
  }
  detail::ConnectionState& state = *connection_->state_;
  state.committing = true;
  static const StatementKey kCommit("COMMIT");
  auto committed = run_cached(*connection_, kCommit);
  state.committing = false;
  // A COMMIT refused by a deferred foreign key or a busy reader leaves the transaction open.
  if (!committed) (void)detail::roll_back(*connection_);
  finish();
  return committed;
}

std::expected<void, Error> Transaction::rollback() {
  if (connection_ == nullptr) return std::unexpected(finished_error());
  auto rolled_back = detail::roll_back(*connection_);
  finish();
  return rolled_back;
}

}  // namespace quib::database
