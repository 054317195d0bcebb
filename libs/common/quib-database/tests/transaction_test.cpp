/*
 * Drives a transaction guard against a real SQLite database in a temporary directory and checks
 * what it does to the data and what it reports. The tests open a guard with Transaction::begin,
 * write through the connection itself, then end the guard by commit, rollback or destruction. What
 * follows is read from the connection's in_transaction, from row counts and from the error's code
 * and text. Connection and guard share one transaction, so either can find it ended by the other.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "quib/database/transaction.hpp"
#include "temp_dir.hpp"

namespace quib::database {
namespace {

// A failed prepare or step gives -1, which no expected count equals, so a broken query cannot pass
// for an empty table. The table name is concatenated because SQL parameters cannot stand for
// identifiers.
std::int64_t count_rows(Connection& db, const std::string& table) {
  auto select = db.prepare("SELECT count(*) FROM " + table);
  if (!select || !select->step().value_or(false)) return -1;
  return select->row().int64(0);
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b BLOB)"));
  }

  // Inserts one row and hands back the first error from prepare, bind or step. zeroblob(?) lets
  // SQLite build the blob from a bound length, so a size of 100'000 needs no buffer here; the
  // default 0 stores an empty blob.
  std::expected<void, Error> insert(std::int64_t a, std::size_t blob_size = 0) {
    auto statement = db_.prepare("INSERT INTO t (a, b) VALUES (?, zeroblob(?))");
    if (!statement) return std::unexpected(statement.error());
    if (auto b = statement->bind(1, a); !b) return b;
    if (auto b = statement->bind(2, static_cast<std::int64_t>(blob_size)); !b) return b;
    if (auto step = statement->step(); !step) return std::unexpected(step.error());
    return {};
  }

  // Must stay declared before db_: the path is needed to open the connection, and members are
  // destroyed in reverse, so the database closes before its directory is removed.
  TempDir dir_;
  Connection db_ = *Connection::open(dir_.file("db.sqlite"));
};

TEST_F(TransactionTest, GuardRollsBackOnEarlyReturnAndException) {
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert(1));
    EXPECT_TRUE(tx->is_open());
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count_rows(db_, "t"), 0);

  // Unwinding destroys the guard before EXPECT_THROW catches the exception, so the rollback is
  // already done when the checks below run.
  EXPECT_THROW(
      {
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(insert(2));
        throw std::runtime_error("caller failed");
      },
      std::runtime_error);
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count_rows(db_, "t"), 0);

  // A guard moved into another one is rolled back once, by its new owner.
  auto first = Transaction::begin(db_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(insert(3));
  Transaction moved = std::move(*first);
  EXPECT_FALSE(first->is_open());
  EXPECT_TRUE(moved.is_open());
  moved = std::move(*first);  // assigning a finished guard rolls back what `moved` held
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count_rows(db_, "t"), 0);
}

TEST_F(TransactionTest, CommitKeepsRollbackDiscardsAndAFinishedGuardRefusesBoth) {
  auto kept = Transaction::begin(db_);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(insert(1));
  ASSERT_TRUE(kept->commit());
  EXPECT_FALSE(kept->is_open());
  EXPECT_FALSE(db_.in_transaction());

  auto dropped = Transaction::begin(db_);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(insert(2));
  ASSERT_TRUE(dropped->rollback());
  EXPECT_EQ(count_rows(db_, "t"), 1);

  // One guard ended by commit, the other by rollback; both must give the same error from all three
  // calls.
  for (auto* guard : {&*kept, &*dropped}) {
    for (const auto& result : {guard->commit(), guard->rollback(), guard->check_open()}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, SQLITE_MISUSE);
      EXPECT_EQ(result.error().text, "transaction is already committed or rolled back");
    }
  }
}

// A deferred BEGIN takes no lock until its first statement, so the second connection's insert goes
// through. Immediate and exclusive take the write lock at BEGIN, and the same insert gets
// SQLITE_BUSY.
TEST_F(TransactionTest, BehaviourDecidesWhenTheWriteLockIsTaken) {
  struct Case {
    TransactionBehavior behavior;
    bool other_can_write;
  };
  const Case cases[] = {
      {TransactionBehavior::Deferred, true},
      {TransactionBehavior::Immediate, false},
      {TransactionBehavior::Exclusive, false},
  };
  auto other = Connection::open(dir_.file("db.sqlite"));
  ASSERT_TRUE(other);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.behavior));
    // Lives for one iteration: its destructor ends the transaction, without which the next begin
    // on db_ would be refused.
    auto tx = Transaction::begin(db_, c.behavior);
    ASSERT_TRUE(tx);
    auto written = other->execute("INSERT INTO t (a) VALUES (NULL)");
    EXPECT_EQ(written.has_value(), c.other_can_write);
    if (!written) {
      EXPECT_EQ(written.error().code, SQLITE_BUSY);
    }
  }
}

// Run under AddressSanitizer: the guard must not reach back into the closed connection.
TEST(Transaction, GuardOutlivingItsConnectionIsDetached) {
  const TempDir dir;
  // Declared outside the block so that the guard is still alive after db is destroyed at the
  // closing brace.
  std::optional<Transaction> tx;
  {
    auto db = Connection::open(dir.file("db.sqlite"));
    ASSERT_TRUE(db);
    auto begun = Transaction::begin(*db);
    ASSERT_TRUE(begun);
    tx.emplace(std::move(*begun));
  }
  EXPECT_FALSE(tx->is_open());
  auto rolled_back = tx->rollback();
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error().code, SQLITE_MISUSE);
}

// The refused begin must also leave the outer transaction open.
TEST_F(TransactionTest, OneGuardPerConnection) {
  auto outer = Transaction::begin(db_);
  ASSERT_TRUE(outer);
  auto inner = Transaction::begin(db_);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().text, "cannot start a transaction within a transaction");
  EXPECT_TRUE(outer->is_open());
}

// SQLite rolls the whole transaction back on a full disk. The guard reports that cause, not an
// earlier failure the caller handled, nor "cannot commit - no transaction is active"; and
// writes made after it cannot commit on their own while the guard lives.
TEST_F(TransactionTest, FullDiskEndsTheTransactionAndIsReportedWithItsCause) {
  // At SQLite's default page size of 4096 bytes, 20 pages hold 81,920 bytes: room for the small
  // rows, but not for the 100,000-byte blob below.
  ASSERT_TRUE(db_.execute("PRAGMA max_page_count = 20"));
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(insert(1));
  auto duplicate = insert(1);  // fails alone and leaves the transaction open
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  ASSERT_TRUE(tx->check_open());

  auto full = insert(2, 100'000);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, SQLITE_FULL);
  EXPECT_FALSE(tx->is_open());
  auto open = tx->check_open();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code, SQLITE_FULL);
  EXPECT_EQ(open.error().text, "database or disk is full");

  // With the transaction gone, SQLite would commit this insert by itself; it is refused with the
  // cause that ended the transaction.
  auto later = insert(3);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, SQLITE_FULL);
  EXPECT_EQ(later.error().text, "database or disk is full");

  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, SQLITE_FULL);
  EXPECT_EQ(committed.error().text, "database or disk is full");
  // Row 1 went with SQLite's rollback and row 3 was never written.
  EXPECT_EQ(count_rows(db_, "t"), 0);

  // The guard is done: the connection writes on its own again.
  ASSERT_TRUE(insert(4));
  EXPECT_EQ(count_rows(db_, "t"), 1);
}

// The ROLLBACK goes straight to the connection, behind the guard's back. No statement failed, so
// there is no SQLite cause to pass on and commit reports the guard's own text.
TEST_F(TransactionTest, AnEndWithoutAFailureIsStillReported) {
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(insert(1));
  ASSERT_TRUE(db_.execute("ROLLBACK"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, ErrorKind::SqlError);
  EXPECT_EQ(committed.error().text, "transaction was rolled back");
  EXPECT_EQ(count_rows(db_, "t"), 0);
}

TEST_F(TransactionTest, RefusedCommitIsRolledBackAndReported) {
  ASSERT_TRUE(db_.execute(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE child (parent INTEGER REFERENCES t (a) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db_.execute("INSERT INTO child VALUES (42)"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(committed.error().text, "constraint failed: FOREIGN KEY constraint failed");
  // SQLite leaves the transaction open when a deferred constraint refuses COMMIT, so this holds
  // only because the guard's commit rolls back as well.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count_rows(db_, "child"), 0);
}

}  // namespace
}  // namespace quib::database
