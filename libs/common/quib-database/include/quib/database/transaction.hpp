// A transaction as one guard object: it rolls back in its destructor unless committed, so an
// early return or an exception cannot leave a connection inside a transaction. Used on the
// thread that holds its connection; the connection must stay in place while a guard is open.
// A guard kept past its check-out (or its connection) is detached: the pool rolls the
// transaction back, the guard counts as finished, and its destructor touches nothing.
#pragma once

#include <cstdint>
#include <expected>

#include "quib/database/error.hpp"
#include "quib/database/sqlite.hpp"

namespace quib::database {

// BEGIN DEFERRED takes locks as statements need them; IMMEDIATE takes the write lock at once,
// so a writer cannot meet a busy upgrade halfway; EXCLUSIVE also keeps readers out outside WAL.
enum class TransactionBehavior : std::uint8_t { Deferred, Immediate, Exclusive };

class Transaction {
 public:
  // One guard per connection at a time; there is no nesting.
  [[nodiscard]] static std::expected<Transaction, Error> begin(
      Connection& connection, TransactionBehavior behavior = TransactionBehavior::Immediate);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when still open; never throws.
  ~Transaction();

  // Only while the guard is not finished.
  Connection& connection() { return *connection_; }

  // Neither committed nor rolled back, and SQLite has not ended it on its own.
  bool is_open() const;
  // Fine while the transaction is open. Once SQLite has rolled it back by itself (full disk,
  // I/O error...) this gives the failure that ended it, or "transaction was rolled back" when
  // none was seen. While the guard lives, writes after such an end fail with the same error
  // instead of committing alone.
  [[nodiscard]] std::expected<void, Error> check_open();
  // Commits an open transaction. One that SQLite already ended commits nothing and reports
  // check_open's error; a failed COMMIT is rolled back and its error returned.
  [[nodiscard]] std::expected<void, Error> commit();
  // Rolls back; a transaction that SQLite already ended needs nothing more.
  [[nodiscard]] std::expected<void, Error> rollback();

 private:
  friend struct detail::ConnectionState;
  explicit Transaction(Connection& connection);
  // Rolls back if still open, then finishes.
  void abandon() noexcept;
  // Stops watching the connection; the guard is finished from here on.
  void finish();

  Connection* connection_;  // null once finished or moved from
};

}  // namespace quib::database
