// The window URL helpers over the cases a window's URL and a deep link bring.
#include <gtest/gtest.h>

#include "quib/shell_utils/window.hpp"

namespace quib::shell_utils::window {
namespace {

TEST(WindowUrl, WorkspaceIdIsTheFirstMatchAnywhereInTheUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"quib://localhost/workspaces/wk_1/requests/rq_2", "wk_1"},
      {"quib://localhost/workspaces/", std::nullopt},
      {"quib://localhost/workspaces/-x", std::nullopt},
      {"quib://localhost/?next=/workspaces/wk_q", "wk_q"},
      {"/workspaces/wk_\xc3\xa9t\xc3\xa9/x", "wk_\xc3\xa9t\xc3\xa9"},
      {"/Workspaces/wk_1", std::nullopt},
      {"/workspaces/a/workspaces/b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(workspace_id_from_url(c.url), c.id);
  }
}

TEST(WindowUrl, QueryParamsAreFormDecodedAndTheFirstWins) {
  struct Case {
    const char* url;
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"/?request_id=a&request_id=b", "request_id", "a"},
      {"/?request_id=", "request_id", ""},
      {"/?request_id", "request_id", ""},
      {"/workspaces/wk_1", "request_id", std::nullopt},
      {"/?%72equest_id=x%20y+z", "request_id", "x y z"},
      {"/?request+id=1", "request id", "1"},
      {"/?a=%zz", "a", "%zz"},
      {"/?a=%ff", "a", "\xef\xbf\xbd"},
      {"/?x=1#a=2", "a", std::nullopt},
      {"/?&&a=1", "a", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(query_param(c.url, c.name), c.value);
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(query_pairs("quib://import-data?url=a%3Db&name=My+Data&=v&k"),
            (Pairs{{"url", "a=b"}, {"name", "My Data"}, {"", "v"}, {"k", ""}}));
  EXPECT_EQ(query_pairs("quib://import-data"), Pairs{});
}

}  // namespace
}  // namespace quib::shell_utils::window
