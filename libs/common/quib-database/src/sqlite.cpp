// SQLite through its C API. Errors carry SQLite's result code name and message.
#include "quib/database/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>

#include "connection_state.hpp"

namespace quib::database {
namespace {

[[nodiscard]] Error sqlite_error(sqlite3* db, int code) {
  std::string text = sqlite3_errstr(code);
  if (db != nullptr) {
    const char* message = sqlite3_errmsg(db);
    if (message != nullptr && text != message) {
      text += ": ";
      text += message;
    }
  }
  return Error::sql(std::move(text), code);
}

// The only statements without an SQLite statement that callers can reach are those standing
// for a revoked cache handle.
[[nodiscard]] Error revoked_error() {
  return Error::sql("statement's connection was handed back", SQLITE_MISUSE);
}

// While a guard watches the connection, only its own COMMIT may end a write transaction. Once
// SQLite has rolled the guarded one back, a later write would otherwise commit on its own and
// keep half of what the caller meant as one transaction; this turns that commit into a rollback.
int refuse_unguarded_commit(void* state) {
  const auto& s = *static_cast<const detail::ConnectionState*>(state);
  return s.guard != nullptr && !s.committing ? 1 : 0;
}

Value argument_value(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_value_int64(value)};
    case SQLITE_FLOAT: return sqlite3_value_double(value);
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
      return std::string(data, static_cast<std::size_t>(sqlite3_value_bytes(value)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
      const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
      return data != nullptr ? std::vector<std::uint8_t>(data, data + size)
                             : std::vector<std::uint8_t>();
    }
    default: return {};
  }
}

void set_result(sqlite3_context* context, const Value& result) {
  if (const auto* i = std::get_if<std::int64_t>(&result)) {
    sqlite3_result_int64(context, *i);
  } else if (const auto* d = std::get_if<double>(&result)) {
    sqlite3_result_double(context, *d);
  } else if (const auto* s = std::get_if<std::string>(&result)) {
    sqlite3_result_text64(context, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&result)) {
    static const std::uint8_t kEmpty = 0;
    sqlite3_result_blob64(context, b->empty() ? &kEmpty : b->data(), b->size(), SQLITE_TRANSIENT);
  } else {
    sqlite3_result_null(context);
  }
}

void call_scalar(sqlite3_context* context, int count, sqlite3_value** values) {
  const auto& fn = *static_cast<const ScalarFunction*>(sqlite3_user_data(context));
  try {
    std::vector<Value> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(argument_value(values[i]));
    set_result(context, fn(args));
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "SQL function failed", -1);
  }
}

void destroy_scalar(void* fn) { delete static_cast<ScalarFunction*>(fn); }

// Where the next statement starts: past white space, comments (an unclosed /* runs to the end,
// as SQLite reads it) and empty statements. The text's size when none follows.
std::size_t next_statement(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      i = std::min(text.find('\n', i), text.size());
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return i;
    }
  }
  return text.size();
}

// The start of a refused second statement, cut on a character boundary.
std::string opening(std::string_view text) {
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return std::string(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

std::string_view result_code_text(int code) { return sqlite3_errstr(code); }

namespace detail {

ConnectionState::ConnectionState(sqlite3* handle) : db(handle) {
  sqlite3_commit_hook(db, refuse_unguarded_commit, this);
}

ConnectionState::~ConnectionState() {
  detach_guard();
  cache.close();
  sqlite3_close_v2(db);
}

Error ConnectionState::fail(int code) {
  const bool watched = guard != nullptr;
  if (code == SQLITE_CONSTRAINT_COMMITHOOK && watched && !committing) return ended_error();
  Error error = sqlite_error(db, code);
  if (watched && !ended_by && sqlite3_get_autocommit(db) != 0) ended_by = error;
  return error;
}

Error ConnectionState::ended_error() const {
  if (ended_by) return *ended_by;
  return Error::sql("transaction was rolled back", SQLITE_ABORT_ROLLBACK);
}

}  // namespace detail

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

StatementKey::StatementKey(std::string text) : text_(std::move(text)) {
  // Ids are never reused, so a key made where a dropped one lived cannot take its statement.
  static std::atomic<std::uint64_t> next{1};
  id_ = next.fetch_add(1, std::memory_order_relaxed);
}

Connection::Connection(std::unique_ptr<detail::ConnectionState> state)
    : state_(std::move(state)) {}

Connection::Connection(Connection&&) noexcept = default;

Connection::~Connection() = default;

Connection& Connection::operator=(Connection&& other) noexcept = default;

sqlite3* Connection::handle() const { return state_ ? state_->db : nullptr; }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }

int Connection::last_error_code() const { return sqlite3_extended_errcode(state_->db); }

std::string_view Connection::last_error_message() const { return sqlite3_errmsg(state_->db); }

std::expected<void, Error> Connection::create_function(std::string_view name, int arg_count,
                                                       ScalarFunction fn) {
  const std::string text(name);
  // SQLite owns the copy from here on and deletes it, also when the registration fails.
  auto* owned = new ScalarFunction(std::move(fn));
  const int code = sqlite3_create_function_v2(state_->db, text.c_str(), arg_count, SQLITE_UTF8,
                                              owned, call_scalar, nullptr, nullptr,
                                              destroy_scalar);
  if (code != SQLITE_OK) return std::unexpected(state_->fail(code));
  return {};
}

std::expected<bool, Error> Connection::has_column(std::string_view table,
                                                  std::string_view column) {
  const std::string t(table);
  const std::string c(column);
  const auto look = [&]() -> std::expected<bool, Error> {
    const int code = sqlite3_table_column_metadata(state_->db, nullptr, t.c_str(), c.c_str(),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) return true;
    if (code == SQLITE_ERROR) return false;  // no such table or column
    return std::unexpected(state_->fail(code));
  };
  auto found = look();
  if (!found || *found) return found;
  // Running a statement on the schema table makes SQLite notice a changed schema and reread it.
  if (auto refreshed = execute("SELECT 1 FROM sqlite_schema LIMIT 1"); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  return look();
}

std::expected<CachedStatement, Error> Connection::cached(std::string_view sql) {
  if (auto lent = state_->cache.take(sql)) return std::move(*lent);
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return state_->cache.lend(sql, std::move(*statement));
}

std::expected<CachedStatement, Error> Connection::cached(const StatementKey& key) {
  if (auto lent = state_->cache.take(key.id())) return std::move(*lent);
  auto statement = prepare(key.text());
  if (!statement) return std::unexpected(std::move(statement.error()));
  return state_->cache.lend(key.id(), std::move(*statement));
}

std::size_t Connection::cached_count() const { return state_ ? state_->cache.idle_count() : 0; }

bool Connection::is_cached(std::string_view sql) const {
  return state_ && state_->cache.is_idle(sql);
}

bool Connection::is_cached(const StatementKey& key) const {
  return state_ && state_->cache.is_idle(key.id());
}

void Connection::take_back_statements() {
  if (state_) state_->cache.take_back_loans();
}

std::expected<Connection, Error> Connection::open(const std::string& path) {
  // SQLite keeps memory statistics behind one process-wide lock, taken on every allocation;
  // nothing here reads them. This must precede SQLite's own set-up, hence the first open; should
  // something have set SQLite up before, the call is refused and the statistics stay on.
  static const bool no_memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)no_memory_statistics;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    Error e = sqlite_error(db, code);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(std::make_unique<detail::ConnectionState>(db));
}

void Connection::observe_statements(std::function<void(std::string_view sql)> observer) {
  state_->observer = std::move(observer);
  if (!state_->observer) {
    sqlite3_trace_v2(state_->db, 0, nullptr, nullptr);
    return;
  }
  sqlite3_trace_v2(
      state_->db, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void* text) -> int {
        // A trigger's statements come as "-- " and their text; they are not the caller's.
        const std::string_view started(static_cast<const char*>(text));
        if (started.starts_with("--")) return 0;
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        static_cast<detail::ConnectionState*>(context)->observer(sql != nullptr ? sql : started);
        return 0;
      },
      state_.get());
}

std::expected<void, Error> Connection::execute(std::string_view sql) {
  const std::string text(sql);
  const int code = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(state_->fail(code));
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  // An empty view may have no data pointer, which SQLite refuses without a message.
  if (next_statement(sql) == sql.size()) {
    return std::unexpected(Error::sql("no SQL statement to prepare", SQLITE_MISUSE));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt,
                                      &tail);
  if (code != SQLITE_OK) return std::unexpected(state_->fail(code));
  if (stmt == nullptr) {
    return std::unexpected(Error::sql("no SQL statement to prepare", SQLITE_MISUSE));
  }
  Statement statement(stmt, state_.get());
  // SQLite stops after the first statement; whatever follows would be dropped without a word.
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (const std::size_t next = next_statement(rest); next < rest.size()) {
    return std::unexpected(Error::sql(
        "more than one SQL statement to prepare: " + opening(rest.substr(next)), SQLITE_MISUSE));
  }
  return statement;
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement::~Statement() = default;

std::expected<void, Error> Statement::bind(int index, const Value& value) {
  return bind_value(index, value, true);
}

std::expected<void, Error> Statement::bind_unowned(int index, const Value& value) {
  return bind_value(index, value, false);
}

std::expected<void, Error> Statement::bind_unowned_text(int index, std::string_view text) {
  if (!stmt_) return std::unexpected(revoked_error());
  // A null pointer would bind NULL; an empty text is still text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return check_bound(
      sqlite3_bind_text64(stmt_.get(), index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind_unowned_blob(int index, std::span<const std::uint8_t> bytes) {
  if (!stmt_) return std::unexpected(revoked_error());
  // A null pointer would bind NULL; an empty blob is still a blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bound(sqlite3_bind_blob64(stmt_.get(), index, data, bytes.size(), SQLITE_STATIC));
}

std::expected<void, Error> Statement::check_bound(int code) {
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(connection_->db, code));
  return {};
}

std::expected<void, Error> Statement::bind_value(int index, const Value& value, bool copy) {
  if (!stmt_) return std::unexpected(revoked_error());
  sqlite3_stmt* stmt = stmt_.get();
  const auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int code = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    code = sqlite3_bind_null(stmt, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    code = sqlite3_bind_int64(stmt, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    code = sqlite3_bind_double(stmt, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    code = sqlite3_bind_text64(stmt, index, s->data(), s->size(), lifetime, SQLITE_UTF8);
  } else {
    const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
    // An empty vector has no data pointer; a zero-length blob still needs a non-null one.
    static const std::uint8_t kEmpty = 0;
    const void* data = bytes.empty() ? &kEmpty : bytes.data();
    code = sqlite3_bind_blob64(stmt, index, data, bytes.size(), lifetime);
  }
  return check_bound(code);
}

std::expected<bool, Error> Statement::step() {
  if (!stmt_) return std::unexpected(revoked_error());
  const int code = sqlite3_step(stmt_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(connection_->fail(code));
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::optional<int> Row::index_of(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && name == column) return i;
  }
  return std::nullopt;
}

std::string_view Row::column_name(int index) const {
  if (stmt_ == nullptr) return "";  // SQLite's name lookup does not take a null statement
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

ColumnType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Row::int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Row::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Row::text(int index) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data != nullptr ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

std::vector<std::uint8_t> Row::blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data != nullptr ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

Value Row::value(int index) const {
  switch (type(index)) {
    case ColumnType::Integer: return int64(index);
    case ColumnType::Real: return real(index);
    case ColumnType::Text: return std::string(text(index));
    case ColumnType::Blob: return blob(index);
    case ColumnType::Null: return {};
  }
  return {};
}

}  // namespace quib::database
