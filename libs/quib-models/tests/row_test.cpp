#include <gtest/gtest.h>

#include "quib/models/folder.hpp"
#include "quib/models/row.hpp"

namespace quib::models {
namespace {

TEST(Row, InsertValuesPutTimestampsFirstAndLeaveOutModelAndId) {
  Folder folder;
  const ColumnValues values = insert_values(folder);
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[0].first, "created_at");
  EXPECT_EQ(values[1].first, "updated_at");
  for (const auto& [name, value] : values) {
    EXPECT_NE(name, "model");
    EXPECT_NE(name, "id");
  }
}

}  // namespace
}  // namespace quib::models
