/*
 * Checks how a request or folder takes on headers, authentication and settings from the levels
 * above it, and how requests are listed beneath a folder. The three kinds of inheritance differ:
 * headers merge level by level from the defaults downwards, authentication comes whole from one
 * level, and each setting is looked up on its own. Workspaces and folders are stored first, since
 * walks follow folder ids through the database, while the requests being resolved are mostly built
 * in memory. Folder cycles make the upward walks fail, but the downward listing copes with them.
 */
#include <gtest/gtest.h>

#include "quib/models/default_headers.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "query_fixture.hpp"

namespace quib::models {
namespace {

// Fills the row by position and leaves its last field empty, so whole rows can be compared with
// ==.
HttpRequestHeader header(std::string name, std::string value, bool enabled = true) {
  return {enabled, std::move(name), std::move(value), std::nullopt};
}
using Headers = std::vector<HttpRequestHeader>;

TEST(MergeInheritedHeaders, OwnRowsReplaceInheritedRowsOfTheSameNameInAnyCase) {
  const Headers defaults = default_workspace_headers();
  struct Case {
    const char* what;
    Headers inherited;
    Headers own;
    Headers merged;
  };
  // An inherited row is dropped when any own row has its name, and the own rows are then appended
  // unchanged. In the first case the disabled user-agent removes the default User-Agent, Accept
  // survives, and the own row follows it. Rows of one level never displace each other. Folding has
  // to cover more than single bytes: İ lowers to i plus a combining dot.
  const Case cases[] = {
      {"a disabled row hides the default and stays disabled", defaults,
       {header("user-agent", "x", false)},
       {header("Accept", "*/*"), header("user-agent", "x", false)}},
      {"own rows follow the surviving inherited ones in their order", defaults,
       {header("X-B", "b"), header("accept", "json")},
       {header("User-Agent", "quib"), header("X-B", "b"), header("accept", "json")}},
      {"rows differing only in case within one level all stay", {},
       {header("X-A", "1"), header("x-a", "2")}, {header("X-A", "1"), header("x-a", "2")}},
      {"several own rows of one name replace every inherited one",
       {header("X-A", "1"), header("X-a", "2"), header("X-C", "3")},
       {header("x-A", "4"), header("X-A", "5", false)},
       {header("X-C", "3"), header("x-A", "4"), header("X-A", "5", false)}},
      {"letters beyond ASCII compare case-insensitively",
       {header("X-ÄRGER", "1"), header("X-ΟΔΟΣ", "2"), header("İD", "3")},
       {header("x-ärger", "4"), header("x-οδος", "5"), header("i̇d", "6")},
       {header("x-ärger", "4"), header("x-οδος", "5"), header("i̇d", "6")}},
      {"different letters stay apart", {header("X-Größe", "1")}, {header("X-GROSSE", "2")},
       {header("X-Größe", "1"), header("X-GROSSE", "2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge_inherited_headers(c.inherited, c.own), c.merged);
  }
}

class InheritedSettingsTest : public test_support::QueryTest {
 protected:
  // Returns an unsaved request without an id. Its name, "Get", is what the settings test later
  // expects as the source name.
  HttpRequest request_in(const Workspace& ws, std::optional<std::string> folder_id) {
    HttpRequest r;
    r.workspace_id = ws.id;
    r.folder_id = std::move(folder_id);
    r.name = "Get";
    return r;
  }
};

TEST_F(InheritedSettingsTest, HeadersApplyFromTheDefaultsDownToTheRequest) {
  Workspace ws;
  ws.headers = {header("X-Level", "workspace"), header("x-level", "workspace 2"),
                header("X-Ws", "w")};
  // Takes back the stored record, because the folders created next need its id.
  ws = store(ws);
  Folder outer = folder(ws, "Outer");
  outer.headers = {header("user-agent", "off", false), header("X-Outer", "o")};
  outer = store(outer);
  Folder inner = folder(ws, "Inner", outer.id);
  inner.headers = {header("X-LEVEL", "inner")};
  inner = store(inner);
  // Adds no headers of its own, so a request in it should end up with exactly the defaults.
  const Workspace bare = workspace("Bare");

  HttpRequest deep = request_in(ws, inner.id);
  deep.headers = {header("X-Outer", "request")};
  GrpcRequest top;
  top.workspace_id = ws.id;
  // For gRPC the metadata rows take the part that headers play elsewhere: this x-ws replaces the
  // workspace's X-Ws.
  top.metadata = {header("x-ws", "metadata")};
  WebsocketRequest plain;
  plain.workspace_id = bare.id;

  auto db = reader();
  auto deep_headers = resolve_headers_for_http_request(db, deep);
  ASSERT_TRUE(deep_headers) << deep_headers.error().message();
  // The outer folder's user-agent removes the default one, and the inner X-LEVEL removes both
  // workspace rows of that name. The request's X-Outer then replaces the outer folder's. Each
  // replacement moves to the end, which is why X-Ws now comes before user-agent.
  EXPECT_EQ(*deep_headers, (Headers{header("Accept", "*/*"), header("X-Ws", "w"),
                                    header("user-agent", "off", false),
                                    header("X-LEVEL", "inner"), header("X-Outer", "request")}));
  auto top_headers = resolve_headers_for_grpc_request(db, top);
  ASSERT_TRUE(top_headers);
  EXPECT_EQ(*top_headers,
            (Headers{header("User-Agent", "quib"), header("Accept", "*/*"),
                     header("X-Level", "workspace"), header("x-level", "workspace 2"),
                     header("x-ws", "metadata")}));
  auto plain_headers = resolve_headers_for_websocket_request(db, plain);
  ASSERT_TRUE(plain_headers);
  EXPECT_EQ(*plain_headers, default_workspace_headers());
  auto folder_headers = resolve_headers_for_folder(db, inner);
  ASSERT_TRUE(folder_headers);
  // The folder's own rows are merged last, so its single header closes the list.
  EXPECT_EQ(folder_headers->back(), header("X-LEVEL", "inner"));
}

TEST_F(InheritedSettingsTest, TheFirstLevelWithAnAuthenticationTypeSuppliesAuthentication) {
  Workspace ws;
  ws.authentication = {{"token", "ws"}};
  ws = store(ws);
  Folder outer = folder(ws, "Outer");
  outer.authentication_type = "basic";
  outer.authentication = {{"username", "outer"}};
  outer = store(outer);
  Folder inner = folder(ws, "Inner", outer.id);
  // A map without a type does not make this level a source, so the walk passes over it and takes
  // the outer folder's map whole.
  inner.authentication = {{"username", "never merged"}};
  inner = store(inner);
  const Folder plain = folder(ws, "Plain");

  struct Case {
    const char* what;
    HttpRequest request;
    ResolvedAuth auth;
  };
  HttpRequest own = request_in(ws, inner.id);
  // Set by hand because the request is never stored, and the result must name it as the source.
  own.id = "rq_own";
  own.authentication_type = "bearer";  // with an empty map: nothing is merged in
  // The walk ends at the workspace even if that has no type: the first case gets an empty type
  // along with the workspace's map and id.
  const Case cases[] = {
      {"up to the workspace, whose type is absent", request_in(ws, plain.id),
       {std::nullopt, ws.authentication, ws.id}},
      {"from the outer folder", request_in(ws, inner.id),
       {"basic", outer.authentication, outer.id}},
      {"the request's own", own, {"bearer", {}, "rq_own"}},
  };
  auto db = reader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto auth = resolve_auth_for_http_request(db, c.request);
    ASSERT_TRUE(auth) << auth.error().message();
    EXPECT_EQ(*auth, c.auth);
  }
  // The walk starts at the folder itself, which has no type, and so moves up to its parent.
  auto of_folder = resolve_auth_for_folder(db, inner);
  ASSERT_TRUE(of_folder);
  EXPECT_EQ(of_folder->source_id, outer.id);
}

TEST_F(InheritedSettingsTest, EachSettingComesFromTheNearestLevelThatEnablesIt) {
  Workspace ws;
  ws.name = "Home";
  // A plain value with no on/off flag, unlike the pairs below, whose first member says whether
  // that level sets the value.
  ws.setting_http_version = HttpVersion::Http2;
  ws = store(ws);
  Folder outer = folder(ws, "Outer");
  outer.setting_validate_certificates = {true, false};
  outer.setting_follow_redirects = {true, false};
  outer.setting_store_cookies = {true, false};
  outer = store(outer);
  Folder inner = folder(ws, "Inner", outer.id);
  inner.setting_request_timeout = {true, 5000};
  inner.setting_request_message_size = {true, 1024};
  inner.setting_follow_redirects = {false, true};  // off: the outer value stands
  inner = store(inner);

  HttpRequest http = request_in(ws, inner.id);
  http.id = "rq_1";
  http.setting_request_timeout = {true, 250};
  // Switched off, so its false must be ignored and the workspace's true used.
  http.setting_send_cookies = {false, false};
  GrpcRequest grpc;
  grpc.id = "gr_1";
  grpc.workspace_id = ws.id;
  grpc.folder_id = inner.id;
  grpc.setting_request_message_size = {true, 2048};

  using Source = std::pair<std::string, std::string>;  // model, id
  // Dereferences source_id, so it may be used just on settings whose source has an id.
  auto source = [](const auto& setting) { return Source{setting.source_model, *setting.source_id}; };
  const Source from_ws{"workspace", ws.id};
  const Source from_outer{"folder", outer.id};
  const Source from_inner{"folder", inner.id};

  auto db = reader();
  auto s = resolve_settings_for_http_request(db, http);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->validate_certificates.value, false);
  EXPECT_EQ(source(s->validate_certificates), from_outer);
  EXPECT_EQ(s->follow_redirects.value, false);
  EXPECT_EQ(source(s->follow_redirects), from_outer);
  // The request's 250 beats the inner folder's 5000, which the gRPC request below, having no
  // timeout of its own, does receive.
  EXPECT_EQ(s->request_timeout.value, 250);
  EXPECT_EQ(source(s->request_timeout), (Source{"http_request", "rq_1"}));
  EXPECT_EQ(s->request_timeout.source_name, "Get");
  EXPECT_EQ(s->request_message_size.value, 1024);
  EXPECT_EQ(source(s->request_message_size), from_inner);
  EXPECT_EQ(s->send_cookies.value, true);
  EXPECT_EQ(source(s->send_cookies), from_ws);
  EXPECT_EQ(s->send_cookies.source_name, "Home");
  EXPECT_EQ(s->store_cookies.value, false);
  EXPECT_EQ(s->http_version.value, HttpVersion::Http2);
  EXPECT_EQ(source(s->http_version), from_ws);

  // A gRPC request has only two settings of its own; the rest pass through.
  auto g = resolve_settings_for_grpc_request(db, grpc);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->request_message_size.value, 2048);
  EXPECT_EQ(source(g->request_message_size), (Source{"grpc_request", "gr_1"}));
  EXPECT_EQ(g->request_timeout.value, 5000);
  EXPECT_EQ(source(g->request_timeout), from_inner);
  EXPECT_EQ(source(g->follow_redirects), from_outer);
  EXPECT_EQ(source(g->http_version), from_ws);

  auto f = resolve_settings_for_folder(db, outer);
  ASSERT_TRUE(f);
  // Resolution never looks downwards: the inner folder's 5000 does not reach its parent, which
  // gets the workspace's 0.
  EXPECT_EQ(f->request_timeout.value, 0);
  EXPECT_EQ(source(f->request_timeout), from_ws);
  EXPECT_EQ(resolve_settings_for_workspace(ws).request_message_size.value,
            kDefaultMessageSize);
}

TEST_F(InheritedSettingsTest, AMissingParentOrAFolderCycleFailsEveryWalk) {
  const Workspace ws = workspace();
  const Folder a = folder(ws, "A");
  const Folder b = folder(ws, "B", a.id);
  // The loop has to be closed in a second step, since B needs A's id before A can point back to B.
  Folder looped = a;
  looped.folder_id = b.id;
  store(looped);
  Folder self = folder(ws, "Self");
  self.folder_id = self.id;
  self = store(self);

  struct Case {
    const char* what;
    std::string folder_id;
    std::string message;
  };
  // The cycle message lists the ids in the order walked and ends with the one met again. A request
  // in B goes to B, then A, then B.
  const Case cases[] = {
      {"deleted folder", "fl_gone", "Model not found: table \"folders\" id == \"fl_gone\""},
      {"two-folder cycle", b.id,
       "Database error: Folders form a cycle: " + b.id + " -> " + a.id + " -> " + b.id},
      {"own parent", self.id,
       "Database error: Folders form a cycle: " + self.id + " -> " + self.id},
  };
  auto db = reader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpRequest request = request_in(ws, c.folder_id);
    // All three resolvers must fail with the same message, so a caller sees one error whichever it
    // asks first.
    auto auth = resolve_auth_for_http_request(db, request);
    auto headers = resolve_headers_for_http_request(db, request);
    auto settings = resolve_settings_for_http_request(db, request);
    ASSERT_FALSE(auth);
    ASSERT_FALSE(headers);
    ASSERT_FALSE(settings);
    EXPECT_EQ(auth.error().message(), c.message);
    EXPECT_EQ(headers.error().message(), c.message);
    EXPECT_EQ(settings.error().message(), c.message);
  }
  // A folder walked from itself meets itself at once.
  auto own = resolve_settings_for_folder(db, self);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(),
            "Database error: Folders form a cycle: " + self.id + " -> " + self.id);
}

TEST_F(InheritedSettingsTest, RequestsUnderAFolderComeDepthFirstAndOnceEach) {
  const Workspace ws = workspace();
  const Folder top = folder(ws, "Top");
  Folder older;
  older.workspace_id = ws.id;
  older.folder_id = top.id;
  // Set explicitly because sibling folders are ordered by creation time, newest first.
  older.created_at = test_support::at(1);
  older = store(older);
  Folder newer = older;
  // With the copied id still in place, store would update the older folder instead of adding a
  // second one.
  newer.id.clear();
  newer.created_at = test_support::at(2);
  newer = store(newer);
  const Folder below_newer = folder(ws, "Deep", newer.id);
  // Stores its request, unlike the helper it builds on, because the listing reads rows from the
  // database.
  auto add = [&](const Folder& f, std::string name, int second) {
    HttpRequest r = request_in(ws, f.id);
    r.name = std::move(name);
    r.created_at = test_support::at(second);
    store(r);
  };
  add(top, "top 1", 1);
  add(top, "top 2", 2);
  add(older, "older", 3);
  add(newer, "newer", 4);
  add(below_newer, "deep", 5);
  // Folders whose parents loop are met only from inside the loop.
  Folder self = folder(ws, "Self");
  self.folder_id = self.id;
  self = store(self);
  add(self, "self", 6);
  const Folder x = folder(ws, "X");
  const Folder y = folder(ws, "Y", x.id);
  Folder x_looped = x;
  x_looped.folder_id = y.id;
  store(x_looped);
  add(x, "x", 7);
  add(y, "y", 8);

  auto names = [](const std::vector<HttpRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.name);
    return out;
  };
  auto db = reader();
  auto listed = list_http_requests_in_folder(db, top.id);
  ASSERT_TRUE(listed) << listed.error().message();
  // Subfolders come before the folder's own requests, newest first at each level. The walk enters
  // "newer" and first its child, giving "deep" and then "newer"; "older" follows, and the top
  // folder's two requests come last.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"deep", "newer", "older", "top 2", "top 1"}));
  auto own_parent = list_http_requests_in_folder(db, self.id);
  ASSERT_TRUE(own_parent) << own_parent.error().message();
  EXPECT_EQ(names(*own_parent), (std::vector<std::string>{"self"}));
  auto loop = list_http_requests_in_folder(db, x.id);
  ASSERT_TRUE(loop) << loop.error().message();
  // Y is a child of X, and X in turn a child of Y. The walk goes down to Y, does not enter X
  // again, and lists Y's request before X's.
  EXPECT_EQ(names(*loop), (std::vector<std::string>{"y", "x"}));
  // An unknown folder gives an empty list, whereas resolving a request inside a missing folder is
  // an error.
  auto nothing = list_http_requests_in_folder(db, "fl_none");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace quib::models
