// What a Connection shares with its statements and its transaction guard, kept at a fixed
// address so that moving the Connection does not move it. Private to the library.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "quib/database/error.hpp"
#include "statement_cache.hpp"

namespace quib::database {

class Connection;
class Transaction;

namespace detail {

struct ConnectionState {
  explicit ConnectionState(sqlite3* handle);
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  ~ConnectionState();

  // The error for a failed call, with SQLite's message. While a guard watches the connection
  // it also records the first failure after which the transaction was found ended (SQLite
  // rolls back on its own after a full disk or an I/O error, for instance).
  [[nodiscard]] Error fail(int code);
  // What ended the watched transaction behind the guard's back.
  [[nodiscard]] Error ended_error() const;
  // Leaves a guard that outlived its check-out (or the connection) finished, so it no longer
  // watches the connection and its destructor touches nothing.
  void detach_guard();

  sqlite3* db;
  StatementCache cache;
  Transaction* guard = nullptr;  // the open guard watching this connection
  bool committing = false;       // the guard's own COMMIT is running
  std::optional<Error> ended_by;
  std::function<void(std::string_view)> observer;  // see Connection::observe_statements
};

// Rolls back the connection's transaction, if any. A statement still stepping can hold it, so
// when a first ROLLBACK leaves the connection inside the transaction every statement is reset
// and it is tried once more.
[[nodiscard]] std::expected<void, Error> roll_back(Connection& connection);

}  // namespace detail
}  // namespace quib::database
