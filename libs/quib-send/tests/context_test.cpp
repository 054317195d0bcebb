/*
 * Checks how a send gets its inputs from the database and how its cookies go back there. The
 * database cases seed records through the fixture, call load_send_context, load_cookie_jar or
 * persist_cookie_jar, and compare the results with what was seeded or with the rows read back.
 * Seeding drains the journal and the change channel, so a later count of model_changes covers only
 * the calls made since. The proxy choice and the elapsed time are plain functions, tested without
 * a database.
 */
#include "quib/models/queries/lookups.hpp"
#include "quib/send/context.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "databases_fixture.hpp"

namespace quib::send {
namespace {

using models::Cookie;

// Equal arguments give equal cookies, which lets the tests compare whole lists. Domain and path
// are the same unless a domain is passed, so two cookies with one name then differ only in their
// value.
Cookie cookie(std::string name, std::string value, std::string domain = "example.com") {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = models::CookieDomainHostOnly{std::move(domain)};
  c.path = "/";
  return c;
}

class SendContextTest : public test_support::DatabasesTest {
 protected:
  // Carries one value of each inheritable kind. The header names its level (X-Workspace here,
  // X-Folder and X-Request on the others), and the basic authentication is there to lose to the
  // folder's bearer. Callers need the returned record for its id.
  models::Workspace workspace() {
    models::Workspace ws;
    ws.name = "Home";
    ws.authentication_type = "basic";
    ws.authentication = {{"username", "ws"}};
    ws.headers = {{true, "X-Workspace", "1", std::nullopt}};
    ws.setting_dns_overrides = {{"api.test", {"127.0.0.1"}, {}, true}};
    return seed(ws);
  }

  models::Environment environment(const models::Workspace& ws, std::string parent_model,
                                  std::optional<std::string> parent_id = {}) {
    models::Environment e;
    e.workspace_id = ws.id;
    // Copied before the next line moves parent_model away; in the other order the name would come
    // from a moved-from string.
    e.name = parent_model;
    e.parent_model = std::move(parent_model);
    e.parent_id = std::move(parent_id);
    return seed(e);
  }

  // Sets no authentication type, which leaves the request open to inherit one. The folder id is
  // stored unchecked, and LoadFailuresNameTheirPhase relies on that to seed a request whose folder
  // does not exist.
  models::HttpRequest request(const models::Workspace& ws, std::optional<std::string> folder_id) {
    models::HttpRequest r;
    r.workspace_id = ws.id;
    r.folder_id = std::move(folder_id);
    r.url = "http://api.test/";
    r.headers = {{true, "X-Request", "3", std::nullopt}};
    return seed(r);
  }

  // Takes the workspace id from ws_, so a test must assign ws_ = workspace() before it calls this.
  models::CookieJar jar(std::vector<Cookie> cookies) {
    models::CookieJar j;
    j.workspace_id = ws_.id;
    j.name = "Default";
    j.cookies = std::move(cookies);
    return seed(j);
  }

  // Reads the row anew instead of trusting the caller's copy. A failed lookup marks the test
  // failed but returns an empty list, so the caller's comparison still runs.
  std::vector<Cookie> stored_cookies(const std::string& jar_id) {
    auto db = query_manager().connect().value();
    auto stored = get_cookie_jar(db, jar_id);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? stored->cookies : std::vector<Cookie>{};
  }

  // What the send ends with: a store started from `start` that then holds `final`.
  static std::optional<http::CookieStore> store_of(std::vector<Cookie> final) {
    return http::CookieStore(std::move(final));
  }

  models::Workspace ws_;
};

bool has_header(const std::vector<models::HttpRequestHeader>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return h.name == name; });
}

// Every read of the load shares one connection, so a read pool of one connection suffices.
TEST_F(SendContextTest, LoadsInheritedRequestEnvironmentsAndSettingsOnOneConnection) {
  const models::Workspace ws = workspace();
  models::Folder folder;
  folder.workspace_id = ws.id;
  folder.name = "F";
  folder.authentication_type = "bearer";
  folder.authentication = {{"token", "f"}};
  folder.headers = {{true, "X-Folder", "2", std::nullopt}};
  folder = seed(folder);
  const models::Environment base = environment(ws, "workspace", ws.id);
  const models::Environment selected = environment(ws, "environment");

  auto db = query_manager().connect().value();
  auto settings = get_settings(db);
  ASSERT_TRUE(settings);
  // Disabled differs from the system proxy that a missing choice gives, so the check below can
  // pass only if the stored settings were read.
  settings->proxy = models::ProxySettingDisabled{};
  settings->client_certificates = {{"api.test", 443, "c.pem", "k.pem", {}, {}, true}};
  seed(*settings);

  auto pools = models::open_db_pools(db_path(), 1, 1, models::init_main_connection);
  ASSERT_TRUE(pools) << pools.error().message();
  // Opens the same database file as the fixture's manager, so records seeded through the fixture,
  // even after this line, are visible to loads through this one.
  models::QueryManager narrow(std::move(*pools), databases_->change_rx);

  const models::HttpRequest inherited = request(ws, folder.id);
  auto context = load_send_context(narrow, inherited, selected.id,
                                   std::vector<Cookie>{cookie("a", "1")});
  ASSERT_TRUE(context) << context.error().message();
  // The request has no type of its own, so the nearest level wins: the folder's bearer, not the
  // workspace's basic. Headers work differently, and those of all three levels are gathered.
  EXPECT_EQ(context->request.authentication_type, "bearer");
  EXPECT_EQ(context->request.authentication, folder.authentication);
  // Names the record the authentication came from: the folder here, the request itself in the
  // second load below.
  EXPECT_EQ(context->auth_context_id, folder.id);
  EXPECT_TRUE(has_header(context->request.headers, "X-Workspace"));
  EXPECT_TRUE(has_header(context->request.headers, "X-Folder"));
  EXPECT_TRUE(has_header(context->request.headers, "X-Request"));
  EXPECT_EQ(context->request.url, inherited.url);
  ASSERT_EQ(context->environments.size(), 2u);
  EXPECT_EQ(context->environments[0].id, selected.id);
  EXPECT_EQ(context->environments[1].id, base.id);
  EXPECT_EQ(context->dns_overrides, ws.setting_dns_overrides);
  EXPECT_EQ(context->client_certificates, settings->client_certificates);
  EXPECT_TRUE(std::holds_alternative<http::ProxyDisabled>(context->proxy));
  ASSERT_TRUE(context->cookie_store);
  EXPECT_EQ(context->cookie_store->get_all_cookies(), std::vector<Cookie>{cookie("a", "1")});

  // Its own type, even "none", keeps the request's own authentication.
  models::HttpRequest own = request(ws, folder.id);
  own.authentication_type = "none";
  own = seed(own);
  auto plain = load_send_context(narrow, own, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->request.authentication_type, "none");
  EXPECT_EQ(plain->auth_context_id, own.id);
  EXPECT_FALSE(plain->cookie_store);

  // Twenty loads at once over the one connection all complete.
  std::vector<std::jthread> loads;
  std::atomic<int> loaded = 0;
  for (int i = 0; i < 20; ++i) {
    loads.emplace_back([&] {
      if (load_send_context(narrow, inherited, selected.id, std::nullopt)) ++loaded;
    });
  }
  // Destroying a jthread joins it, so the count is read only after all twenty loads have ended.
  loads.clear();
  EXPECT_EQ(loaded, 20);
}

TEST_F(SendContextTest, LoadFailuresNameTheirPhase) {
  const models::Workspace ws = workspace();
  // A folder that cannot be found is reported under the phase that resolves environments, not
  // under a kind of its own.
  const models::HttpRequest lost = request(ws, "fl_gone");
  auto missing_folder = load_send_context(query_manager(), lost, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind(), SendErrorKind::ResolveEnvironments);
  EXPECT_TRUE(missing_folder.error().message().starts_with("Failed to resolve environments: "));
}

TEST_F(SendContextTest, LoadsTheChosenCookieJar) {
  ws_ = workspace();
  const models::CookieJar stored = jar({cookie("a", "1")});

  // The result is an optional inside an expected: choosing no jar is a success that holds nothing,
  // while an id with no row is an error.
  auto none = load_cookie_jar(query_manager(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto found = load_cookie_jar(query_manager(), stored.id);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->cookies, stored.cookies);

  auto missing = load_cookie_jar(query_manager(), std::string("cj_gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SendErrorKind::LoadCookieJar);
  auto db = query_manager().connect().value();
  // The same lookup supplies the expected cause, so the test fixes the prefix without fixing the
  // model layer's wording.
  auto cause = get_cookie_jar(db, "cj_gone");
  ASSERT_FALSE(cause);
  EXPECT_EQ(missing.error().message(), "Failed to load cookie jar: " + cause.error().message());
}

TEST(ProxySetting, FollowsTheSettingsChoice) {
  models::ProxySettingEnabled enabled;
  enabled.http = "http://proxy:1";
  enabled.https = "http://proxy:2";
  enabled.bypass = "localhost";
  enabled.auth = models::ProxySettingAuth{"u", "p"};
  // Keeps every address and the credentials, so the disabled flag alone decides the outcome.
  models::ProxySettingEnabled switched_off = enabled;
  switched_off.disabled = true;

  EXPECT_TRUE(std::holds_alternative<http::ProxySystem>(proxy_setting(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<http::ProxyDisabled>(proxy_setting(models::ProxySettingDisabled{})));
  // An enabled proxy switched off is the system's proxy, not none.
  EXPECT_TRUE(std::holds_alternative<http::ProxySystem>(proxy_setting(switched_off)));
  const auto on = proxy_setting(enabled);
  // Points into the variant, which therefore has to be a named variable that outlives the checks.
  const auto* proxy = std::get_if<http::ProxyEnabled>(&on);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->http, "http://proxy:1");
  EXPECT_EQ(proxy->https, "http://proxy:2");
  EXPECT_EQ(proxy->bypass, "localhost");
  ASSERT_TRUE(proxy->auth);
  EXPECT_EQ(proxy->auth->user, "u");
  EXPECT_EQ(proxy->auth->password, "p");
}

TEST(ElapsedMillis, SaturatesAndNeverGoesNegative) {
  const Clock::time_point start{};
  EXPECT_EQ(elapsed_millis(start, start + std::chrono::milliseconds(1500)), 1500);
  // 3,000,000,000 ms is more than a signed 32-bit integer holds, so the result stops at 2147483647
  // instead of wrapping to a negative number. Two hundred years, about 6.3 trillion ms, stops at
  // the same value.
  EXPECT_EQ(elapsed_millis(start, start + std::chrono::milliseconds(3'000'000'000)), 2147483647);
  EXPECT_EQ(elapsed_millis(start, start + std::chrono::hours(24 * 365 * 200)), 2147483647);
  // The end lies one second before the start, which gives 0 and not -1000.
  EXPECT_EQ(elapsed_millis(start + std::chrono::seconds(1), start), 0);
}

TEST_F(SendContextTest, CookieJarWriteBackWritesOnlyChanges) {
  ws_ = workspace();
  const std::vector<Cookie> start{cookie("a", "1"), cookie("b", "2")};
  const models::CookieJar stored = jar(start);

  // Nothing to write back without a jar or a store.
  std::optional<models::CookieJar> no_jar;
  EXPECT_TRUE(persist_cookie_jar(query_manager(), no_jar, store_of({cookie("x", "1")})));
  std::optional<models::CookieJar> with_jar = stored;
  EXPECT_TRUE(persist_cookie_jar(query_manager(), with_jar, std::nullopt));

  // The send changed nothing: no write, no journal row, no change event.
  std::optional<models::CookieJar> unchanged = stored;
  ASSERT_TRUE(persist_cookie_jar(query_manager(), unchanged, store_of(start)));
  // Covers the two calls above as well: without a jar or without a store nothing reaches the
  // journal either.
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes().try_receive());

  // The same cookies in another order count as a change.
  std::optional<models::CookieJar> reordered = stored;
  const std::vector<Cookie> swapped{start[1], start[0]};
  ASSERT_TRUE(persist_cookie_jar(query_manager(), reordered, store_of(swapped)));
  EXPECT_EQ(stored_cookies(stored.id), swapped);
  // The caller's jar is updated in place, so it matches the row after the write.
  EXPECT_EQ(reordered->cookies, swapped);
  EXPECT_EQ(count("model_changes"), 1);
  auto change = changes().try_receive();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->update_source, models::UpdateSource(models::UpdateSourceBackground{}));
}

TEST_F(SendContextTest, ConcurrentSendsThroughOneJarKeepEachOthersCookies) {
  ws_ = workspace();
  const Cookie a = cookie("a", "1");
  const Cookie x = cookie("x", "9");
  const models::CookieJar stored = jar({a, x});

  // Both sends start from the same jar; the first adds b, the second changes a, removes x and
  // adds c. Each write back keeps what the other did.
  std::optional<models::CookieJar> first = stored;
  std::optional<models::CookieJar> second = stored;
  const Cookie b = cookie("b", "2");
  const Cookie c = cookie("c", "3", "other.test");
  Cookie a2 = a;
  a2.value = "changed";

  ASSERT_TRUE(persist_cookie_jar(query_manager(), first, store_of({a, x, b})));
  // The second send started from {a=1, x=9} and ended with {a=changed, c}, so its own changes are:
  // a changed, x removed, c added. Applied to the stored {a, x, b} they give {a=changed, b, c}.
  // Writing its list as it stands would lose b.
  ASSERT_TRUE(persist_cookie_jar(query_manager(), second, store_of({a2, c})));
  EXPECT_EQ(stored_cookies(stored.id), (std::vector<Cookie>{a2, b, c}));
  EXPECT_EQ(second->cookies, (std::vector<Cookie>{a2, b, c}));

  // A third send from the old jar that changed nothing the others did not writes nothing.
  drain();
  std::optional<models::CookieJar> third = stored;
  // This store holds the starting cookies in another order, but the stored jar has moved on since.
  // Writing the list back would undo the second send: a would be 1 again, x would return, and b
  // and c would go.
  ASSERT_TRUE(persist_cookie_jar(query_manager(), third, store_of({x, a})));
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_EQ(stored_cookies(stored.id), (std::vector<Cookie>{a2, b, c}));
}

TEST_F(SendContextTest, ManySendsThroughOneJarLoseNoCookie) {
  ws_ = workspace();
  const models::CookieJar stored = jar({});
  std::vector<std::jthread> sends;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 20; ++i) {
    sends.emplace_back([&, i] {
      // Each thread needs its own copy, because the write back changes the jar it is given. All
      // start from the empty jar, so a write that ignored the others' would leave fewer than
      // twenty cookies.
      std::optional<models::CookieJar> own = stored;
      if (!persist_cookie_jar(query_manager(), own, store_of({cookie("c" + std::to_string(i), "v")}))) {
        ++failed;
      }
    });
  }
  sends.clear();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stored_cookies(stored.id).size(), 20u);
}

TEST_F(SendContextTest, CookieJarDeletedDuringTheSendStaysDeleted) {
  ws_ = workspace();
  const models::CookieJar stored = jar({});
  exec("DELETE FROM cookie_jars");
  std::optional<models::CookieJar> own = stored;
  // The caller still holds the jar though its row is gone. The write back reports success and must
  // not insert the row again.
  ASSERT_TRUE(persist_cookie_jar(query_manager(), own, store_of({cookie("a", "1")})));
  EXPECT_EQ(count("cookie_jars"), 0);
}

}  // namespace
}  // namespace quib::send
