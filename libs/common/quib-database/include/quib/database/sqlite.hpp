// A thin RAII layer over SQLite's C API: connections, prepared statements and result rows.
// A Connection and its Statements are used by one thread at a time. The statements a
// connection's cache lends out are tied to the check-out (see CachedStatement), so a handle that
// outlives it cannot reach the connection from another thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/database/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quib::database {

// A value bound to a statement or read from a row.
using Value =
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

enum class ColumnType : std::uint8_t { Integer, Real, Text, Blob, Null };
std::string_view column_type_name(ColumnType type);

// A function SQL can call; see Connection::create_function.
using ScalarFunction = std::function<Value(std::span<const Value> args)>;

class Statement;
class CachedStatement;
class Transaction;
class PooledConnection;
namespace detail {
struct ConnectionState;
struct CacheEntry;
class StatementCache;
}  // namespace detail

// Statements one connection's cache keeps at most, idle or on loan. A new text past it takes
// the place of the least recently used idle one; with none idle it is prepared for that use only.
inline constexpr std::size_t kStatementCacheCapacity = 256;

// A statement text used over and over. The cache finds its statement by the key's identity,
// which copies share and no other key ever gets, instead of hashing and comparing the whole
// text on every take and return.
class StatementKey {
 public:
  StatementKey() : StatementKey(std::string()) {}
  explicit StatementKey(std::string text);
  const std::string& text() const { return text_; }
  std::uint64_t id() const { return id_; }

 private:
  std::string text_;
  std::uint64_t id_;
};

class Connection {
 public:
  // Opens (creating when missing) a database file; ":memory:" gives a private in-memory one.
  [[nodiscard]] static std::expected<Connection, Error> open(const std::string& path);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs one or more statements without results.
  [[nodiscard]] std::expected<void, Error> execute(std::string_view sql);
  // Exactly one statement: a text with none, or with another after the first (anything but
  // white space, comments and semicolons), is refused with SQLITE_MISUSE.
  [[nodiscard]] std::expected<Statement, Error> prepare(std::string_view sql);
  // A statement of this connection's cache, keyed by its exact text: prepared on first use and
  // reset with its bindings cleared when the handle goes. A text already in use by another
  // handle gets a statement of its own, finalized when that handle goes.
  [[nodiscard]] std::expected<CachedStatement, Error> cached(std::string_view sql);
  // The same keyed by the key's identity; a key's statement is not one of its text's.
  [[nodiscard]] std::expected<CachedStatement, Error> cached(const StatementKey& key);
  // Idle statements in the cache, those of keys included.
  std::size_t cached_count() const;
  bool is_cached(std::string_view sql) const;
  bool is_cached(const StatementKey& key) const;
  // Resets every cached statement still on loan and takes it back; the handles lent are
  // revoked. The pool calls this when a check-out ends, closing a connection does it too.
  void take_back_statements();

  // Inside a transaction, that is not in autocommit mode.
  bool in_transaction() const;
  // Rows the last INSERT, UPDATE or DELETE wrote.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // SQLite's extended code and message for the connection's last call.
  int last_error_code() const;
  std::string_view last_error_message() const;

  // Registers `fn` as an SQL function of `arg_count` arguments (-1: any number). It is not
  // marked deterministic, so SQLite calls it for every row. An exception it throws becomes the
  // statement's error.
  [[nodiscard]] std::expected<void, Error> create_function(std::string_view name, int arg_count,
                                                           ScalarFunction fn);

  // Calls `observer` with the text of each statement this connection starts, as prepared (its
  // parameters not filled in), so that a test can look at what a code path runs and how SQLite
  // plans it. Statements SQLite runs on its own (triggers, foreign-key actions) are not
  // reported. An empty function ends the observation.
  void observe_statements(std::function<void(std::string_view sql)> observer);

  // Whether the main or an attached table has the column. The connection's copy of the schema
  // is stale when another connection changed the file since it last read it, so a "no" is
  // checked again after reading the schema afresh.
  [[nodiscard]] std::expected<bool, Error> has_column(std::string_view table,
                                                      std::string_view column);

  // SQLite's own handle, for code not yet moved onto this class.
  sqlite3* handle() const;

 private:
  friend class Transaction;
  friend class PooledConnection;
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  std::unique_ptr<detail::ConnectionState> state_;
};

// The current row of a stepping statement, read by column index or name.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int column_count() const;
  std::optional<int> index_of(std::string_view name) const;
  std::string_view column_name(int index) const;
  ColumnType type(int index) const;
  std::int64_t int64(int index) const;
  double real(int index) const;
  std::string_view text(int index) const;
  std::vector<std::uint8_t> blob(int index) const;
  // The column's value in its storage class.
  Value value(int index) const;

 private:
  sqlite3_stmt* stmt_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  // Placeholders count from 1.
  [[nodiscard]] std::expected<void, Error> bind(int index, const Value& value);
  // Without SQLite's copy of a text or blob: the value must stay alive and unchanged until the
  // statement is reset.
  [[nodiscard]] std::expected<void, Error> bind_unowned(int index, const Value& value);
  [[nodiscard]] std::expected<void, Error> bind_unowned_text(int index, std::string_view text);
  [[nodiscard]] std::expected<void, Error> bind_unowned_blob(int index, std::span<const std::uint8_t> bytes);
  // True while a row is available (read it with row()), false when done.
  [[nodiscard]] std::expected<bool, Error> step();
  Row row() const { return Row(stmt_.get()); }
  void reset();

 private:
  friend class Connection;
  friend class CachedStatement;
  friend class detail::StatementCache;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3_stmt* stmt, detail::ConnectionState* connection)
      : stmt_(stmt), connection_(connection) {}
  [[nodiscard]] std::expected<void, Error> bind_value(int index, const Value& value, bool copy);
  [[nodiscard]] std::expected<void, Error> check_bound(int code);
  void finalize() { stmt_.reset(); }
  // Null once finalized, moved from, or standing for a revoked cache handle.
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  detail::ConnectionState* connection_;
};

// A statement on loan from its connection's cache; see Connection::cached. When the connection
// is handed back to its pool (or closed) while the handle still lives, the returning thread
// takes the statement back and the handle is revoked: every call through it then fails with
// SQLITE_MISUSE, its rows read as NULL, and dropping it touches nothing, whatever thread does
// so. A Statement& kept from a handle is not covered: use it through the handle.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&& other) noexcept;
  ~CachedStatement();

  Statement& operator*();
  Statement* operator->() { return &**this; }
  bool is_revoked() const;

 private:
  friend class detail::StatementCache;
  CachedStatement(std::shared_ptr<detail::CacheEntry> entry, std::uint64_t loan)
      : entry_(std::move(entry)), loan_(loan) {}
  void give_back();

  std::shared_ptr<detail::CacheEntry> entry_;
  std::uint64_t loan_ = 0;  // the entry's loan this handle holds
};

}  // namespace quib::database
