#include <gtest/gtest.h>

#include "quib/database/sqlite.hpp"

namespace quib::database {
namespace {

TEST(Sqlite, BindsStepsAndReadsColumnsByName) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d TEXT)"));
  auto insert = db->prepare("INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(1, std::string("x\0y", 3)));
  ASSERT_TRUE(insert->bind(2, std::int64_t{-7}));
  ASSERT_TRUE(insert->bind(3, 2.5));
  ASSERT_TRUE(insert->bind(4, Value{}));
  ASSERT_EQ(insert->step(), false);

  auto select = db->prepare("SELECT * FROM t");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step(), true);
  const Row row = select->row();
  EXPECT_EQ(row.index_of("c"), 2);
  EXPECT_FALSE(row.index_of("missing"));
  EXPECT_EQ(row.text(0), std::string_view("x\0y", 3));
  EXPECT_EQ(row.int64(1), -7);
  EXPECT_EQ(row.real(2), 2.5);
  EXPECT_EQ(row.type(3), ColumnType::Null);
  EXPECT_EQ(select->step(), false);
}

TEST(Sqlite, FailuresCarrySqliteMessages) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  auto bad = db->prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::SqlError);
  EXPECT_NE(bad.error().text.find("no such table: nowhere"), std::string::npos);
  auto failed = db->execute("CREATE TABLE t (a); CREATE TABLE t (a);");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("already exists"), std::string::npos);
}

}  // namespace
}  // namespace quib::database
