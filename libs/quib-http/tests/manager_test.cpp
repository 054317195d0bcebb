#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "quib/http/manager.hpp"
#include "support/http_testing.hpp"
#include "support/test_pki.hpp"
#include "support/test_server.hpp"

namespace quib::http {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  HttpConnectionManager::Clock clock() const {
    return [now = now, reads = reads] {
      ++*reads;
      return *now;
    };
  }
};

HttpConnectionOptions options(std::string id, bool validate = true,
                              models::HttpVersion version = models::HttpVersion::Auto) {
  HttpConnectionOptions o;
  o.id = std::move(id);
  o.validate_certificates = validate;
  o.http_version = version;
  return o;
}

TEST(ConnectionManager, CacheKeys) {
  EXPECT_EQ(cache_key(options("pctx_x")), "pctx_x::true::auto");
  EXPECT_EQ(cache_key(options("a", false, models::HttpVersion::Http2)), "a::false::http2");
  HttpConnectionManager manager;
  auto first = manager.get_client(options("a"));
  auto other_proxy = options("a");
  other_proxy.proxy = ProxyDisabled{};
  other_proxy.dns_overrides = {{"x.test", {"10.0.0.1"}, {}, true}};
  auto same = manager.get_client(other_proxy);
  ASSERT_TRUE(first && same);
  EXPECT_EQ(first->client, same->client);  // proxy and overrides are not part of the key
  EXPECT_EQ(first->resolver, same->resolver);
  for (const auto& different : {options("b"), options("a", false), options("a", true, models::HttpVersion::Http1)}) {
    auto built = manager.get_client(different);
    ASSERT_TRUE(built);
    EXPECT_NE(built->client, first->client);
  }
  EXPECT_EQ(manager.size(), 4u);
}

TEST(ConnectionManager, IdleSweepWithAFakeClock) {
  FakeClock clock;
  HttpConnectionManager manager(clock.clock());
  auto first = manager.get_client(options("a"));
  ASSERT_TRUE(first);
  *clock.now += 600s;  // exactly the lifetime: kept
  EXPECT_EQ(manager.get_client(options("a"))->client, first->client);
  *clock.now += 599s;  // a hit refreshed it
  EXPECT_EQ(manager.get_client(options("a"))->client, first->client);
  auto other = manager.get_client(options("b"));
  *clock.now += 600s + 1ns;  // both idle beyond the lifetime; one lookup sweeps both
  auto rebuilt = manager.get_client(options("a"));
  EXPECT_NE(rebuilt->client, first->client);
  EXPECT_EQ(manager.size(), 1u);
  // A swept client still works for whoever holds it.
  test_support::Server server([](const test_support::Request&) { return test_support::reply("still here"); });
  ClientSender sender(first->client);
  auto response = sender.send(test_support::get(server.url()), nullptr, CancelSignal{});
  ASSERT_TRUE(response);
  EXPECT_EQ(test_support::body_text(*response), "still here");
}

// A program that sends no more keeps no client past the lifetime: the owner's sweep empties the
// cache without a lookup, and says when to come back while entries remain.
TEST(ConnectionManager, TheCacheEmptiesAfterItsLifetimeWithoutALookup) {
  FakeClock clock;
  HttpConnectionManager manager(clock.clock());
  EXPECT_EQ(manager.sweep(), std::nullopt);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(manager.get_client(options("pctx_" + std::to_string(i))));
  *clock.now += 200s;
  ASSERT_TRUE(manager.get_client(options("late")));
  EXPECT_EQ(manager.size(), 301u);

  EXPECT_EQ(manager.sweep(), std::chrono::steady_clock::duration(400s + 1ns));
  *clock.now += 400s;  // the first 300 exactly as old as the lifetime: kept
  EXPECT_EQ(manager.sweep(), std::chrono::steady_clock::duration(1ns));
  EXPECT_EQ(manager.size(), 301u);
  *clock.now += 1ns;
  EXPECT_EQ(manager.sweep(), std::chrono::steady_clock::duration(200s));
  EXPECT_EQ(manager.size(), 1u);
  *clock.now += 200s;
  EXPECT_EQ(manager.sweep(), std::nullopt);
  EXPECT_EQ(manager.size(), 0u);
}

// Entries leave in the order of their last use, whatever the order of their keys.
TEST(ConnectionManager, IdleSweepFollowsLastUseNotKeyOrder) {
  FakeClock clock;
  HttpConnectionManager manager(clock.clock());
  auto c = manager.get_client(options("c"));
  *clock.now += 100s;
  auto a = manager.get_client(options("a"));
  *clock.now += 100s;
  auto b = manager.get_client(options("b"));
  *clock.now += 100s;
  ASSERT_EQ(manager.get_client(options("c"))->client, c->client);  // c is now the latest
  *clock.now += 450s;  // a idle 650 s, b 550 s, c 450 s
  ASSERT_TRUE(manager.get_client(options("d")));
  EXPECT_EQ(manager.size(), 3u);
  EXPECT_EQ(manager.get_client(options("b"))->client, b->client);
  EXPECT_EQ(manager.get_client(options("c"))->client, c->client);
  EXPECT_NE(manager.get_client(options("a"))->client, a->client);
  *clock.now += 600s + 1ns;
  ASSERT_TRUE(manager.get_client(options("e")));
  EXPECT_EQ(manager.size(), 1u);
}

// Every send has a connection id of its own, so the cache holds the sends of the last ten
// minutes: a lookup must not look at each of them (a long run of sends slowed down with it).
TEST(ConnectionManager, ALookupDoesNotWalkTheWholeCache) {
  FakeClock clock;
  HttpConnectionManager manager(clock.clock());
  for (int i = 0; i < 2'000; ++i) {
    ASSERT_TRUE(manager.get_client(options("pctx_" + std::to_string(i))));
    *clock.now += 1ms;
  }
  *clock.reads = 0;
  ASSERT_TRUE(manager.get_client(options("pctx_last")));
  EXPECT_LE(*clock.reads, 4);
  EXPECT_EQ(manager.size(), 2'001u);
}

TEST(ConnectionManager, ConcurrentSendsShareOneClient) {
  test_support::Server server([](const test_support::Request& r) { return test_support::reply(r.target); });
  HttpConnectionManager manager;
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(6);
  std::vector<std::shared_ptr<const HttpClient>> clients(6);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] {
      HttpSendHook hook;
      hook.connection_id = "shared";
      hook.manager = &manager;
      auto events = std::make_shared<EventChannel>();
      auto outcome = hook.send(test_support::get(server.url("/" + std::to_string(i))), events, {});
      if (auto* response = std::get_if<SendableHttpResponse>(&outcome)) bodies[i] = test_support::body_text(*response);
      clients[i] = manager.get_client(options("shared"))->client;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i], "/" + std::to_string(i));
    EXPECT_EQ(clients[i], clients[0]);
  }
}

TEST(ConnectionManager, FailedBuildCachesNothing) {
  HttpConnectionManager manager;
  auto broken = options("a");
  broken.client_certificate = tls::ClientCertificateConfig{"/nonexistent.pem", "/nonexistent.key", {}, {}};
  auto built = manager.get_client(broken);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), ErrorKind::TlsError);
  EXPECT_TRUE(built.error().message().starts_with("I/O error: "));
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_TRUE(manager.get_client(options("a")));
}

class ProxyTest : public ::testing::Test {
 protected:
  test_support::Server origin{[](const test_support::Request& r) { return test_support::reply("origin saw " + r.target); }};
  test_support::Server proxy{test_support::forwarding_proxy()};

  std::string fetch(HttpConnectionProxySetting setting) {
    auto o = options("p");
    o.proxy = std::move(setting);
    ClientSender sender(test_support::client(o));
    auto response = sender.send(test_support::get(origin.url("/x")), nullptr, CancelSignal{});
    if (!response) return "<" + response.error().message() + ">";
    return test_support::body_text(*response);
  }
};

TEST_F(ProxyTest, EnabledProxyBypassAndSchemes) {
  const std::string proxy_url = proxy.url("");
  EXPECT_EQ(fetch(ProxyEnabled{proxy_url, "", "", ProxyAuth{"user", "pass"}}), "origin saw /x");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, origin.url("/x"));  // absolute form: it went through
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic dXNlcjpwYXNz");

  EXPECT_EQ(fetch(ProxyEnabled{proxy_url, "", "localhost, 127.0.0.1", {}}), "origin saw /x");
  EXPECT_EQ(fetch(ProxyEnabled{"", proxy_url, "", {}}), "origin saw /x");  // https-only proxy
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(origin.requests().size(), 3u);
}

TEST_F(ProxyTest, AProxyUrlHoldingANulIsSkippedAsOneLibcurlRefuses) {
  // Its first part alone would be a proxy URL libcurl takes: the whole is not, so the send goes
  // without it, as with any proxy URL that does not parse.
  EXPECT_EQ(fetch(ProxyEnabled{proxy.url("") + std::string("\0.invalid", 9), "", "", {}}), "origin saw /x");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ProxyTest, AnOptionLibcurlRefusesFailsTheSend) {
  // libcurl refuses option strings over 8 MB: the send fails instead of going out without them.
  EXPECT_EQ(fetch(ProxyEnabled{proxy.url(""), "", std::string(9'000'000, 'a'), {}}),
            "<Client error: could not set up the transfer: A libcurl function was given a bad argument>");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_TRUE(origin.requests().empty());
}

TEST(HttpsProxy, HttpsUrlsTunnelThroughTheHttpsProxy) {
  const auto& pki = tls::test_support::test_pki();
  test_support::Server origin([](const test_support::Request&) { return test_support::reply("secure origin"); },
                         test_support::TlsSetup{pki.server_cert.string(), pki.server_key.string(), "", false});
  test_support::Server proxy(test_support::forwarding_proxy());
  auto o = options("p", false);
  o.proxy = ProxyEnabled{"", proxy.url(""), "", {}};
  ClientSender sender(test_support::client(o));
  auto response = sender.send(test_support::get(origin.url("/s")), nullptr, CancelSignal{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(test_support::body_text(*response), "secure origin");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(origin.port()));
}

// Through a proxy a fixed version offers its protocol alone on the server's connection, as a
// direct one does: "h2" alone gives `http2` HTTP/2 from a server that prefers HTTP/1.1. The
// proxy's own TLS keeps libcurl's list (libcurl speaks HTTP/1.1 to a proxy).
TEST(HttpsProxy, AFixedVersionOffersItsProtocolAloneToTheServerBeyondTheProxy) {
  const auto& pki = tls::test_support::test_pki();
  const test_support::TlsSetup tls{pki.server_cert.string(), pki.server_key.string(), "", false};
  test_support::Server recorder([](const test_support::Request&) { return test_support::reply("over http/1.1"); }, tls);
  test_support::Http2Server prefers_http1(pki.server_cert.string(), pki.server_key.string(),
                                          test_support::Http2Serving::PrefersHttp1);
  ASSERT_NE(prefers_http1.port(), 0);
  test_support::Server proxy(test_support::forwarding_proxy());
  struct Case {
    models::HttpVersion version;
    const char* offered;
    const char* seen;
  };
  for (const Case& c : {Case{models::HttpVersion::Http2, "h2", "HTTP/2"},
                        Case{models::HttpVersion::Http1, "http/1.1", "HTTP/1.1"},
                        Case{models::HttpVersion::Auto, "h2,http/1.1", "HTTP/1.1"}}) {
    SCOPED_TRACE(c.offered);
    auto o = options("p", false);
    o.http_version = c.version;
    o.proxy = ProxyEnabled{"", proxy.url(""), "", {}};
    ClientSender sender(test_support::client(o));
    (void)sender.send(test_support::get(recorder.url("/alpn")), nullptr, CancelSignal{});
    ASSERT_FALSE(recorder.alpn_offers().empty());
    EXPECT_EQ(recorder.alpn_offers().back(), c.offered);
    auto response = sender.send(test_support::get(prefers_http1.url("/")), nullptr, CancelSignal{});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->version, c.seen);
  }
  EXPECT_EQ(proxy.requests().size(), 6u);  // every send went through the tunnel

  // An https proxy: its own TLS comes first, with libcurl's list; this one's certificate is not
  // among the roots libcurl loads for a proxy, so the send ends there.
  test_support::Server tls_proxy(test_support::forwarding_proxy(), tls);
  auto o = options("p", false);
  o.http_version = models::HttpVersion::Http2;
  o.proxy = ProxyEnabled{"", tls_proxy.url(""), "", {}};
  auto refused = ClientSender(test_support::client(o)).send(test_support::get(recorder.url("/")), nullptr, CancelSignal{});
  ASSERT_FALSE(refused);
  ASSERT_EQ(tls_proxy.alpn_offers().size(), 1u) << refused.error().message();
  EXPECT_EQ(tls_proxy.alpn_offers()[0], "http/1.1") << refused.error().message();
}

TEST_F(ProxyTest, SystemProxyAndDisabled) {
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(fetch(ProxySystem{}), "origin saw /x");
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(fetch(ProxyEnabled{"", "", "", {}}), "origin saw /x");  // no proxy given: the system's
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(fetch(ProxyDisabled{}), "origin saw /x");
  EXPECT_EQ(proxy.requests().size(), 2u);
  ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace quib::http
