#include <gtest/gtest.h>

#include "quib/http/types.hpp"

namespace quib::http {
namespace {

TEST(SendableHttpRequest, InsertHeaderMergesCookiesOnly) {
  SendableHttpRequest sendable;
  sendable.headers = {{"content-type", "a"}, {"Cookie", "x=1"}};
  sendable.insert_header("Content-Type", "b");
  sendable.insert_header("COOKIE", "y=2");
  sendable.insert_header("Authorization", "Bearer t");
  EXPECT_EQ(sendable.headers, (Headers{{"content-type", "b"}, {"Cookie", "x=1; y=2"}, {"Authorization", "Bearer t"}}));
}

}  // namespace
}  // namespace quib::http
