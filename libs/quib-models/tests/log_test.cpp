/*
 * Reads a cookie jar row whose JSON list holds one complete cookie and one with nothing but a
 * name. The jar must still load with the complete cookie, and the skipped one must show up in the
 * models log.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "quib/models/cookie_jar.hpp"
#include "quib/models/log.hpp"
#include "quib/models/row.hpp"

namespace quib::models {
namespace {

TEST(ModelsLog, AStoredCookieThatDoesNotReadIsSkippedAndLogged) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  log().sinks().push_back(sink);

  auto db = database::Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute(
      "CREATE TABLE t (model TEXT DEFAULT 'cookie_jar', id TEXT, created_at TEXT, updated_at TEXT,"
      " workspace_id TEXT, cookies TEXT, name TEXT);"
      "INSERT INTO t (id, created_at, updated_at, workspace_id, cookies, name) VALUES ('cj_1',"
      " '2024-05-01 12:30:05', '2024-05-01 12:30:05', 'wk_1', '[{\"name\":\"a\",\"value\":\"1\","
      "\"domain\":\"NotPresent\",\"expires\":\"SessionEnd\",\"path\":\"/\"},{\"name\":\"broken\"}]',"
      " 'Jar')"));
  auto select = db->prepare("SELECT * FROM t");
  ASSERT_TRUE(select);
  // Comparing with true demands both that the step succeeded and that it produced a row.
  ASSERT_EQ(select->step(), true);
  auto jar = from_row<CookieJar>(select->row());
  // Detached before the assertions below, since a failing ASSERT returns at once and the sink
  // refers to a local stream.
  log().sinks().pop_back();

  ASSERT_TRUE(jar) << jar.error().message();
  ASSERT_EQ(jar->cookies.size(), 1u);
  EXPECT_EQ(jar->cookies[0].name, "a");
  EXPECT_NE(captured.str().find("Skipped a stored cookie that does not read"), std::string::npos)
      << captured.str();
}

}  // namespace
}  // namespace quib::models
