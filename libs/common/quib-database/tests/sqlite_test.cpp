/*
 * Drives a connection, its prepared statements and its statement cache, and checks results, error
 * texts and codes against what SQLite reports. Failures come back as values: step() gives true for
 * a row, false at the end, or an error. A cached statement is on loan while its handle lives and
 * goes back, reset, when the handle is destroyed. The inner braces in the cache tests therefore
 * end loans, and moving an assertion across one changes what it tests. Databases are in memory
 * except where a second connection or the removal of the -wal file has to be seen.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>
#include <string>

#include "quib/database/sqlite.hpp"
#include "temp_dir.hpp"

namespace quib::database {
namespace {

TEST(Sqlite, BindsStepsAndReadsColumnsByName) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d TEXT)"));
  auto insert = db->prepare("INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  // The explicit length of 3 keeps the NUL and the y after it; a plain literal would stop at x.
  // Reading the same three bytes back below shows that neither binding nor reading measures text
  // by its terminator.
  ASSERT_TRUE(insert->bind(1, std::string("x\0y", 3)));
  ASSERT_TRUE(insert->bind(2, std::int64_t{-7}));
  ASSERT_TRUE(insert->bind(3, 2.5));
  ASSERT_TRUE(insert->bind(4, Value{}));
  // Compared with false rather than negated: a result holding an error is also falsy, so
  // ASSERT_FALSE would pass on a failed insert.
  ASSERT_EQ(insert->step(), false);

  auto select = db->prepare("SELECT * FROM t");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step(), true);
  const Row row = select->row();
  // Column indexes count from 0 while the bind positions above count from 1, so c is bound at 3
  // and read at 2.
  EXPECT_EQ(row.index_of("c"), 2);
  EXPECT_FALSE(row.index_of("missing"));
  EXPECT_EQ(row.text(0), std::string_view("x\0y", 3));
  EXPECT_EQ(row.int64(1), -7);
  EXPECT_EQ(row.real(2), 2.5);
  EXPECT_EQ(row.type(3), ColumnType::Null);
  EXPECT_EQ(select->step(), false);
}

TEST(Sqlite, FailuresCarrySqliteMessagesAndExtendedCodes) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  auto bad = db->prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::SqlError);
  // The text is the code's general description, a colon, then the connection's own message, which
  // last_error_message() gives alone below.
  EXPECT_EQ(bad.error().text, "SQL logic error: no such table: nowhere");
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(db->last_error_code(), SQLITE_ERROR);
  EXPECT_EQ(db->last_error_message(), "no such table: nowhere");

  // The script stops at its second statement but the first has taken effect: t now exists with a
  // UNIQUE column, which the inserts below depend on.
  auto failed = db->execute("CREATE TABLE t (a UNIQUE); CREATE TABLE t (a);");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "SQL logic error: table t already exists");
  EXPECT_EQ(failed.error().code, SQLITE_ERROR);

  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
  // Preparing succeeds although the row is a duplicate; the constraint is checked only when the
  // statement runs.
  auto insert = db->prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(insert);
  auto duplicate = insert->step();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text, "constraint failed: UNIQUE constraint failed: t.a");
  // The code is the extended one, which names the kind of constraint, while the text starts with
  // the description of the primary code, "constraint failed".
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(db->last_error_code(), SQLITE_CONSTRAINT_UNIQUE);

  // SQLite refuses to bind to a statement that has been stepped and not reset, and that misuse
  // error would hide the range error wanted here.
  insert->reset();
  auto range = insert->bind(2, Value{});
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().code, SQLITE_RANGE);
  // The connection's message equals the code's description here, so it stands once instead of
  // being repeated after a colon.
  EXPECT_EQ(range.error().text, "column index out of range");

  // Needs no connection. An extended code gets its primary code's text: SQLITE_CONSTRAINT_UNIQUE
  // is 2067, whose low byte is 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(result_code_text(SQLITE_BUSY), "database is locked");
  EXPECT_EQ(result_code_text(SQLITE_CONSTRAINT_UNIQUE), "constraint failed");
}

// A second statement would be silently dropped, and an empty text would give a statement that
// does nothing; both are refused. execute() still runs a script.
TEST(Sqlite, PrepareTakesExactlyOneStatement) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  struct Case {
    std::string sql;
    std::string refusal;  // empty: accepted
  };
  const std::string kNone = "no SQL statement to prepare";
  const std::string kSecond = "more than one SQL statement to prepare: ";
  // What follows the first statement may hold blanks, semicolons and comments, even one left
  // unterminated. Anything else is refused, quoted from its first real character: after "-- note"
  // and two spaces the message shows "DELETE FROM t". The lone x is not valid SQL, yet it is
  // reported as a second statement and not as a syntax error.
  const Case cases[] = {
      {"SELECT 1", ""},
      {"SELECT 1;", ""},
      {"SELECT 1; ;\n -- done\n/* really */ ", ""},
      {"SELECT 1 /* unterminated", ""},
      {"SELECT 1; SELECT 2", kSecond + "SELECT 2"},
      {"SELECT 1; -- note\n  DELETE FROM t", kSecond + "DELETE FROM t"},
      {"SELECT 1;/**/x", kSecond + "x"},
      {"", kNone},
      {" \t\n", kNone},
      {"-- only a comment", kNone},
      {";/* */;", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto statement = db->prepare(c.sql);
    // The cache must refuse the same texts as prepare(), or a dropped second statement could slip
    // in through it.
    auto cached = db->cached(c.sql);
    if (c.refusal.empty()) {
      EXPECT_TRUE(statement && cached);
      continue;
    }
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().kind, ErrorKind::SqlError);
    EXPECT_EQ(statement.error().code, SQLITE_MISUSE);
    EXPECT_EQ(statement.error().text, c.refusal);
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error().text, c.refusal);
  }
  EXPECT_TRUE(db->execute("CREATE TABLE t (a); INSERT INTO t VALUES (1); -- done"));
}

TEST(Sqlite, ReportsChangesRowidsAndTransactionState) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b)"));
  EXPECT_FALSE(db->in_transaction());
  ASSERT_TRUE(db->execute("BEGIN; INSERT INTO t (a, b) VALUES (41, 'x'), (42, 'x')"));
  EXPECT_TRUE(db->in_transaction());
  EXPECT_EQ(db->changes(), 2);
  EXPECT_EQ(db->last_insert_rowid(), 42);
  // COMMIT changes no rows and leaves the count alone, so changes() below still reports the
  // UPDATE's single row, not the 2 of the earlier INSERT.
  ASSERT_TRUE(db->execute("UPDATE t SET b = 'y' WHERE a = 41; COMMIT"));
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(db->changes(), 1);
}

// The two shapes the record id generators take: no argument, and one that maps NULL to NULL.
TEST(Sqlite, ScalarFunctionsAreCalledPerRowWithTheirArguments) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  std::int64_t next = 0;
  // The function holds a reference to next, so next must stay alive for as long as a query may
  // call it.
  ASSERT_TRUE(db->create_function("next_id", 0, [&next](std::span<const Value>) {
    return Value(++next);
  }));
  ASSERT_TRUE(db->create_function("prefixed", 1, [](std::span<const Value> args) -> Value {
    if (std::holds_alternative<std::monostate>(args[0])) return {};
    if (const auto* text = std::get_if<std::string>(&args[0])) return *text + "_1";
    // The exception does not reach the caller: it ends the step with an SQL error carrying its
    // message, as the query on 7 below shows.
    throw std::invalid_argument("prefix must be text");
  }));

  auto select = db->prepare("SELECT next_id(), next_id(), prefixed('wrk'), prefixed(NULL)");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step(), true);
  const Row row = select->row();
  // SQLite may evaluate a function declared deterministic once and reuse the value, which would
  // give two equal ids here.
  EXPECT_EQ(row.int64(0), 1);  // not folded into one call
  EXPECT_EQ(row.int64(1), 2);
  EXPECT_EQ(row.text(2), "wrk_1");
  EXPECT_EQ(row.type(3), ColumnType::Null);

  // Argument types are seen only when the function runs, so this prepares and fails at the step; a
  // wrong number of arguments, below, already fails in prepare().
  auto thrown = db->prepare("SELECT prefixed(7)");
  ASSERT_TRUE(thrown);
  auto failed = thrown->step();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "SQL logic error: prefix must be text");

  auto arity = db->prepare("SELECT prefixed()");
  ASSERT_FALSE(arity);
  EXPECT_EQ(arity.error().text, "SQL logic error: wrong number of arguments to function prefixed()");

  // An argument count of 1000 is refused at registration, before any query could name the
  // function.
  auto refused = db->create_function("bad", 1000, [](std::span<const Value>) { return Value(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_MISUSE);
}

TEST(Sqlite, ObservedStatementsComeAsPreparedWithoutTheTriggersTheyFire) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (a); CREATE TABLE log (a);"
                          "CREATE TRIGGER copy AFTER INSERT ON t BEGIN "
                          "INSERT INTO log (a) VALUES (new.a); END"));
  std::vector<std::string> seen;
  // Set after the schema script, so its CREATE statements are not in the list.
  db->observe_statements([&seen](std::string_view sql) { seen.emplace_back(sql); });
  auto insert = db->prepare("INSERT INTO t (a) VALUES (?1)");
  ASSERT_TRUE(insert);
  // The expected list below holds ?1 and not this value: observers get the text as prepared,
  // without bound data.
  ASSERT_TRUE(insert->bind(1, std::string("secret")));
  // This step also fires the trigger, whose insert into log must not be reported as a statement of
  // its own.
  ASSERT_EQ(insert->step(), false);
  ASSERT_TRUE(db->execute("SELECT 1; SELECT 2"));
  // Each statement of a text as SQLite cut it, its semicolon included.
  EXPECT_EQ(seen, (std::vector<std::string>{"INSERT INTO t (a) VALUES (?1)", "SELECT 1;",
                                            "SELECT 2"}));

  // A null observer ends the reporting, so the count stays at 3 after one more statement.
  db->observe_statements(nullptr);
  ASSERT_TRUE(db->execute("SELECT 3"));
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Sqlite, HasColumnSeesAColumnAnotherConnectionAdded) {
  const TempDir dir;
  auto reader = Connection::open(dir.file("db.sqlite"));
  auto writer = Connection::open(dir.file("db.sqlite"));
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(writer->execute("CREATE TABLE t (a)"));
  EXPECT_EQ(reader->has_column("t", "a"), true);  // the reader now holds the schema
  EXPECT_EQ(reader->has_column("t", "b"), false);
  // A missing table is answered with false, not with an error.
  EXPECT_EQ(reader->has_column("nowhere", "a"), false);

  ASSERT_TRUE(writer->execute("ALTER TABLE t ADD COLUMN b"));
  // The reader loaded the schema before the column was added; an answer from that copy would still
  // be false.
  EXPECT_EQ(reader->has_column("t", "b"), true);
}

// Statements alive on the connection, cached or on loan.
int live_statements(const Connection& db) {
  // Asks SQLite itself, so a statement on loan, which cached_count() leaves out, is counted, and
  // one that was dropped without being finalized would show up.
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(db.handle(), s)) {
    ++count;
  }
  return count;
}

// GoogleTest builds a new fixture for each test, so each starts with its own database and an empty
// cache; the script in SetUp() runs through execute(), which keeps no statement.
class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.execute("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2)"));
  }
  Connection db_ = *Connection::open(":memory:");
};

TEST_F(StatementCacheTest, ReusesOneStatementPerTextWithBindingsCleared) {
  {
    auto first = db_.cached("SELECT ?");
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->bind(1, std::int64_t{7}));
    ASSERT_EQ((*first)->step(), true);
    EXPECT_EQ((*first)->row().int64(0), 7);
    EXPECT_FALSE(db_.is_cached("SELECT ?"));  // on loan
  }
  EXPECT_TRUE(db_.is_cached("SELECT ?"));
  EXPECT_FALSE(db_.is_cached("SELECT  ?"));  // keyed by the exact text
  auto again = db_.cached("SELECT ?");
  ASSERT_TRUE(again);
  // One live statement while the handle is out means that the first was lent again rather than a
  // second prepared.
  EXPECT_EQ(live_statements(db_), 1);
  ASSERT_EQ((*again)->step(), true);
  // An unbound parameter reads as NULL; had the 7 survived the return, this would be an integer.
  EXPECT_EQ((*again)->row().type(0), ColumnType::Null);
}

TEST_F(StatementCacheTest, ReleaseResetsAHalfReadStatement) {
  {
    auto select = db_.cached("SELECT a FROM t");
    ASSERT_TRUE(select);
    // One of the two rows is read, so the statement is still active when its handle goes.
    ASSERT_EQ((*select)->step(), true);
  }
  // A statement still stepping would lock the table against the drop.
  EXPECT_TRUE(db_.execute("DROP TABLE t"));
}

TEST_F(StatementCacheTest, TextInUseTwiceGetsASecondStatementThatIsNotKept) {
  {
    auto outer = db_.cached("SELECT a FROM t ORDER BY a");
    auto inner = db_.cached("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(outer && inner);
    ASSERT_EQ((*outer)->step(), true);
    ASSERT_EQ((*inner)->step(), true);
    // The inner statement moves on to row 2 while the outer stays on row 1; a shared statement
    // would have moved both.
    ASSERT_EQ((*inner)->step(), true);
    EXPECT_EQ((*outer)->row().int64(0), 1);  // untouched by the inner reads
    EXPECT_EQ(live_statements(db_), 2);
  }
  EXPECT_EQ(db_.cached_count(), 1u);
  // Two statements were alive inside the block; the one not kept is finalized, not merely left out
  // of the cache.
  EXPECT_EQ(live_statements(db_), 1);
}

TEST_F(StatementCacheTest, FailuresAreNotCachedAndTheCacheIsBounded) {
  auto bad = db_.cached("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("no such table: nowhere"), std::string::npos);
  EXPECT_EQ(db_.cached_count(), 0u);

  // The bound is inclusive, so this makes one text more than the cache holds. Each handle is a
  // temporary that goes back before the next text is asked for, so one idle statement has to be
  // evicted.
  for (std::size_t i = 0; i <= kStatementCacheCapacity; ++i) {
    ASSERT_TRUE(db_.cached("SELECT " + std::to_string(i)));
  }
  EXPECT_EQ(db_.cached_count(), kStatementCacheCapacity);
  EXPECT_EQ(live_statements(db_), static_cast<int>(kStatementCacheCapacity));
}

TEST_F(StatementCacheTest, LeastRecentlyUsedIdleStatementMakesRoom) {
  const auto text = [](std::size_t i) { return "SELECT " + std::to_string(i); };
  for (std::size_t i = 0; i < kStatementCacheCapacity; ++i) ASSERT_TRUE(db_.cached(text(i)));
  ASSERT_TRUE(db_.cached(text(0)));  // now the most recent; 1 is the least
  {
    auto held = db_.cached(text(1));  // on loan: not evicted while it is
    ASSERT_TRUE(held);
    ASSERT_TRUE(db_.cached(text(kStatementCacheCapacity)));
  }
  // Text 0 was used again and text 1 was on loan, so 2 was the oldest idle statement when the new
  // text needed room, and it alone is gone.
  for (const auto& [i, kept] : {std::pair{std::size_t{0}, true}, std::pair{std::size_t{1}, true},
                                std::pair{std::size_t{2}, false},
                                std::pair{kStatementCacheCapacity, true}}) {
    SCOPED_TRACE(text(i));
    EXPECT_EQ(db_.is_cached(text(i)), kept);
  }
  EXPECT_EQ(db_.cached_count(), kStatementCacheCapacity);
  EXPECT_EQ(live_statements(db_), static_cast<int>(kStatementCacheCapacity));

  // With every kept statement on loan a new text is prepared for its one use.
  std::vector<CachedStatement> all;
  // Texts 3 up to the capacity, then 0 and 1, are exactly the kept ones. Text 2 is left out
  // because it was evicted and would have to be prepared anew.
  for (std::size_t i = 3; i <= kStatementCacheCapacity; ++i) all.push_back(*db_.cached(text(i)));
  all.push_back(*db_.cached(text(0)));
  all.push_back(*db_.cached(text(1)));
  ASSERT_EQ(db_.cached_count(), 0u);
  ASSERT_TRUE(db_.cached("SELECT 'one use'"));
  // Loans count towards the capacity although cached_count() is 0, so there is no place for this
  // statement and it is finalized when its handle goes.
  EXPECT_FALSE(db_.is_cached("SELECT 'one use'"));
  EXPECT_EQ(live_statements(db_), static_cast<int>(kStatementCacheCapacity));
}

// Closing takes the statements on loan back, so the connection really closes (SQLite keeps a
// connection with unfinalized statements open) and the handle goes inert.
TEST(StatementCache, HandleOutlivingItsConnectionIsRevoked) {
  const TempDir dir;
  // Declared outside the block so that the handle outlives the connection.
  std::optional<CachedStatement> select;
  {
    auto db = Connection::open(dir.file("db.sqlite"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1)"));
    auto taken = db->cached("SELECT a FROM t");
    ASSERT_TRUE(taken);
    // Left in the middle of a read, the state in which a forgotten statement would hold the
    // connection open.
    ASSERT_EQ((*taken)->step(), true);
    select.emplace(std::move(*taken));
  }
  // SQLite deletes the log when the last connection closes, so its absence shows that the close
  // went through despite the loan.
  EXPECT_FALSE(std::filesystem::exists(dir.file("db.sqlite-wal")));
  auto step = (*select)->step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().code, SQLITE_MISUSE);
}

// SQLite removes the WAL file only when the last connection really closes, which an
// unfinalized statement prevents.
TEST(StatementCache, FinalizedWithItsConnection) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quib_statement_cache_" + std::to_string(::getpid()) + ".sqlite");
  // A file left by an earlier run would already hold t, and CREATE TABLE would fail.
  std::filesystem::remove(path);
  {
    auto db = Connection::open(path.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1)"));
    auto select = db->cached("SELECT a FROM t");
    ASSERT_TRUE(select);
    ASSERT_EQ((*select)->step(), true);
    // The loan passes to the new handle. Both handles go before the connection, the usual order,
    // and the emptied one must not disturb the statement.
    CachedStatement moved = std::move(*select);
    ASSERT_EQ(moved->step(), false);
  }
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  std::filesystem::remove(path);
}

TEST_F(StatementCacheTest, KeyedStatementsFollowTheKeyNotTheText) {
  const StatementKey key("SELECT ?");
  const StatementKey copy = key;
  // Identity comes from constructing a key, not from its text: a copy shares the id, while a
  // second key made from equal text has its own and finds nothing the first one cached.
  const StatementKey other("SELECT ?");
  EXPECT_EQ(copy.id(), key.id());
  EXPECT_NE(other.id(), key.id());
  {
    // Bound without a copy, so it must outlive the statement's reset when the handle goes.
    const Value text(std::string("borrowed"));
    auto first = db_.cached(key);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->bind_unowned(1, text));
    ASSERT_EQ((*first)->step(), true);
    EXPECT_EQ((*first)->row().text(0), "borrowed");
  }
  EXPECT_TRUE(db_.is_cached(copy));
  EXPECT_FALSE(db_.is_cached(other));
  // Looking up by plain text does not find a statement cached under a key, though both kinds count
  // in cached_count().
  EXPECT_FALSE(db_.is_cached("SELECT ?"));
  EXPECT_EQ(db_.cached_count(), 1u);
  auto again = db_.cached(copy);
  ASSERT_TRUE(again);
  // The count falls from 1 to 0 because the copy took out the very statement the original key had
  // cached; a miss would have left it at 1.
  EXPECT_EQ(db_.cached_count(), 0u);
  // A default string_view has a null data pointer, which SQLite would bind as NULL if it were
  // passed on as it is.
  ASSERT_TRUE((*again)->bind_unowned_text(1, std::string_view()));
  ASSERT_EQ((*again)->step(), true);
  EXPECT_EQ((*again)->row().type(0), ColumnType::Text);  // empty text, not NULL
}

}  // namespace
}  // namespace quib::database
