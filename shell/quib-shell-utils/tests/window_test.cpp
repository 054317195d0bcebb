// The window URL helpers over the cases a window's URL and a deep link bring.
#include <gtest/gtest.h>

#include "quib/shell_utils/window.hpp"

namespace quib::shell_utils::window {
namespace {

// The segment is cut before it is decoded: "a%2Fb%3Fc%25/x" ends at the literal "/", and only then
// do the escapes become "a/b?c%". Decoding first would cut the id down to "a". "%ff" decodes to a
// lone byte that is not UTF-8, so it gives no id.
TEST(WindowUrl, WorkspaceIdIsTheFirstWorkspacesSegmentAnywhereInTheUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"quib://localhost/workspaces/wk_1/requests/rq_2", "wk_1"},
      {"quib://localhost/workspaces/", std::nullopt},
      {"quib://localhost/workspaces/-x", "-x"},
      {"quib://localhost/?next=/workspaces/wk_q", "wk_q"},
      {"quib://localhost/?next=/workspaces/wk_q&environment_id=ev_1", "wk_q"},
      {"/workspaces/wk_1?environment_id=ev_1#top", "wk_1"},
      {"/workspaces/wk-2/requests", "wk-2"},
      {"/workspaces/wk%2D2", "wk-2"},
      {"/workspaces/a%2Fb%3Fc%25/x", "a/b?c%"},
      {"/workspaces/%ff", std::nullopt},
      {"/workspaces/?x=1", std::nullopt},
      {"/workspaces/wk_\xc3\xa9t\xc3\xa9/x", "wk_\xc3\xa9t\xc3\xa9"},
      {"/Workspaces/wk_1", std::nullopt},
      {"/workspaces/a/workspaces/b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(workspace_id_from_url(c.url), c.id);
  }
}

// Any id a workspace can have reads back from its path as itself and as no other; generated ids
// stay as they are in the path.
TEST(WindowUrl, EveryWorkspaceIdReadsBackFromItsPath) {
  // "wk%2D" guards against double decoding: its path holds "wk%252D", and one decode gives back
  // "wk%2D", where a second would give "wk-".
  for (const std::string id : {"wk_Ab1", "wk", "wk-2", "wk.2", "wk%2", "wk%2D", "a/b", "a?b#c&d", "wk_\xc3\xa9",
                               "\xe2\x82\xac", "wk 2", "wk+2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(workspace_id_from_url(workspace_path(id)), id);
    // The id's own "?", "#" and "&" are escaped in the path, so the "?" appended here is the first
    // delimiter the reader meets.
    EXPECT_EQ(workspace_id_from_url(workspace_path(id) + "?environment_id=ev_1"), id);
  }
  EXPECT_EQ(workspace_path("wk_Ab1"), "/workspaces/wk_Ab1");
  EXPECT_EQ(workspace_path("wk-2%"), "/workspaces/wk-2%25");
}

TEST(WindowUrl, QueryParamsAreFormDecodedAndTheFirstWins) {
  struct Case {
    const char* url;
    const char* name;
    // Keeps a parameter that is present but empty ("") apart from one that is absent (nullopt).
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
  // "%3D" is decoded after the split at the first "=", so it stays inside the value. A piece with
  // an empty name or without "=" still makes a pair.
  EXPECT_EQ(query_pairs("quib://import-data?url=a%3Db&name=My+Data&=v&k"),
            (Pairs{{"url", "a=b"}, {"name", "My Data"}, {"", "v"}, {"k", ""}}));
  EXPECT_EQ(query_pairs("quib://import-data"), Pairs{});
}

}  // namespace
}  // namespace quib::shell_utils::window
