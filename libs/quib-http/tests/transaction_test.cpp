#include <gtest/gtest.h>

#include <thread>

#include "quib/http/manager.hpp"
#include "quib/http/transaction.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"

namespace quib::http {
namespace {

using test_support::Request;
using test_support::Response;
using test_support::reply;
using test_support::StringReader;

Response redirect(int status, std::string location) {
  return reply("", status, {{"Location", std::move(location)}});
}

// Answers the paths the redirect tests use; `landing` echoes what arrived.
Response route(const Request& r, std::uint16_t port) {
  const std::string& t = r.target;
  if (t == "/post302" || t == "/put302") return redirect(302, "/landing");
  if (t == "/see-other") return redirect(303, "landing");
  if (t == "/307") return redirect(307, "/landing");
  if (t == "/308") return redirect(308, "/landing");
  if (t == "/no-location") return reply("moved, but not saying where", 301, {{"X-Why", "none"}});
  if (t == "/utf8") return redirect(302, "/\xc3\xa9t\xc3\xa9?q=\xc3\xa9 x");
  if (t == "/latin1") return redirect(302, "/caf\xe9");
  if (t == "/cross") return redirect(302, "http://localhost:" + std::to_string(port) + "/landing");
  if (t == "/to-userinfo") {
    return redirect(302, "http://alice:Hunter2Pw@127.0.0.1:" + std::to_string(port) + "/landing?token=t");
  }
  if (t.starts_with("/loop/")) return redirect(302, "/loop/" + std::to_string(std::stoi(t.substr(6)) + 1));
  if (t == "/hop1") return reply("", 302, {{"Location", "/hop2"}, {"Set-Cookie", "c1=1"}});
  if (t == "/hop2") return reply("", 302, {{"Location", "/hop3"}, {"Set-Cookie", "c2=2; Path=/"}});
  if (t == "/slow") return test_support::delayed(std::chrono::seconds(30));
  return reply(r.method + " ct=" + r.header("Content-Type") + " auth=" + r.header("Authorization") +
               " cookie=" + r.header("Cookie") + " body=" + r.body);
}

class TransactionTest : public ::testing::Test {
 protected:
  test_support::Server server{[this](const Request& r) { return route(r, server.port()); }};
  HttpConnectionManager manager;
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(1000);

  HttpSendHook hook() const {
    HttpSendHook h;
    h.connection_id = "pctx_test";
    h.manager = const_cast<HttpConnectionManager*>(&manager);
    return h;
  }

  SendableHttpRequest request(std::string method, std::string path) const {
    auto r = test_support::get(server.url(path));
    r.method = std::move(method);
    return r;
  }

  std::vector<RedirectEvent> redirects() {
    std::vector<RedirectEvent> out;
    for (auto& e : events->drain())
      if (auto* r = std::get_if<RedirectEvent>(&e)) out.push_back(std::move(*r));
    return out;
  }

  std::string final_body(HttpSendOutcome outcome) {
    if (auto* error = std::get_if<Error>(&outcome)) return "<" + error->message() + ">";
    if (auto* failed = std::get_if<ClientCreationError>(&outcome)) return "<client: " + failed->error.message() + ">";
    return test_support::body_text(std::get<SendableHttpResponse>(outcome));
  }
};

TEST_F(TransactionTest, PostAnswered302BecomesGetWithoutBodyHeaders) {
  auto r = request("POST", "/post302");
  r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "4"}, {"Authorization", "Bearer t"}};
  r.body = bytes_body("data");
  EXPECT_EQ(final_body(hook().send(std::move(r), events, {})), "GET ct= auth=Bearer t cookie= body=");
  const auto seen = redirects();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 302);
  EXPECT_EQ(seen[0].behavior, RedirectBehavior::DropBody);
  EXPECT_TRUE(seen[0].dropped_body);
  EXPECT_EQ(seen[0].dropped_headers, (std::vector<std::string>{"Content-Type", "Content-Length"}));
  EXPECT_EQ(seen[0].url, server.url("/landing"));
}

TEST_F(TransactionTest, MethodRulesAndStreamBodies) {
  auto put = request("PUT", "/put302");
  put.body = bytes_body("data");
  EXPECT_EQ(final_body(hook().send(std::move(put), events, {})), "PUT ct= auth= cookie= body=data");
  EXPECT_EQ(redirects().at(0).behavior, RedirectBehavior::Preserve);

  auto see_other = request("DELETE", "/see-other");
  EXPECT_EQ(final_body(hook().send(std::move(see_other), events, {})), "GET ct= auth= cookie= body=");

  auto stream = request("PUT", "/307");
  stream.body = StreamBody{std::make_unique<StringReader>("data"), 4, {}};
  EXPECT_EQ(final_body(hook().send(std::move(stream), events, {})),
            "<Request failed with Cannot follow redirect: request body was a stream and cannot be resent>");

  auto no_follow = request("GET", "/307");
  no_follow.follow_redirects = false;
  auto outcome = hook().send(std::move(no_follow), events, {});
  EXPECT_EQ(std::get<SendableHttpResponse>(outcome).status, 307);
}

// A stream that can be opened again is sent again, whole, on each 307 and 308.
TEST_F(TransactionTest, StreamBodiesThatReopenFollow307And308) {
  int opened = 0;
  std::function<std::expected<StreamBody, std::string>()> reopen = [&]() -> std::expected<StreamBody, std::string> {
    ++opened;
    return StreamBody{std::make_unique<StringReader>("streamed"), 8, reopen};
  };
  for (const std::string path : {"/307", "/308"}) {
    SCOPED_TRACE(path);
    opened = 0;
    auto r = request("POST", path);
    r.body = StreamBody{std::make_unique<StringReader>("streamed"), 8, reopen};
    EXPECT_EQ(final_body(hook().send(std::move(r), events, {})), "POST ct= auth= cookie= body=streamed");
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(redirects().at(0).behavior, RedirectBehavior::Preserve);
  }

  // A source that cannot be read again ends the send with its reason.
  auto r = request("POST", "/307");
  r.body = StreamBody{std::make_unique<StringReader>("streamed"), 8,
                      [] { return std::expected<StreamBody, std::string>(std::unexpected("the file is gone")); }};
  EXPECT_EQ(final_body(hook().send(std::move(r), events, {})),
            "<Request failed with Cannot follow redirect: request body could not be read again: the file is gone>");
}

TEST_F(TransactionTest, RedirectsWithoutOrWithNonAsciiLocations) {
  // No Location: the 3xx is the final response, with its headers and body.
  auto outcome = hook().send(request("GET", "/no-location"), events, {});
  auto* moved = std::get_if<SendableHttpResponse>(&outcome);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_TRUE(std::ranges::count(moved->headers, Header{"x-why", "none"}));
  EXPECT_EQ(test_support::body_text(*moved), "moved, but not saying where");
  EXPECT_TRUE(redirects().empty());

  // Bytes outside the URL character set are percent-encoded, as curl does; the recorded header
  // keeps the text.
  struct Case {
    std::string path, target;
  };
  const Case cases[] = {{"/utf8", "/%C3%A9t%C3%A9?q=%C3%A9%20x"}, {"/latin1", "/caf%E9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(final_body(hook().send(request("GET", c.path), events, {})), "GET ct= auth= cookie= body=");
    EXPECT_EQ(server.requests().back().target, c.target);
    EXPECT_EQ(redirects().at(0).url, server.url(c.target));
  }
}

TEST_F(TransactionTest, CrossHostRedirectDropsCredentials) {
  auto r = request("GET", "/cross");
  r.headers = {{"Authorization", "Bearer t"}, {"Cookie", "user=1"}, {"X-Keep", "1"}};
  CookieStore store;
  store.store_cookies_from_response(*parse_url("http://localhost/"), {"jar=1"});
  EXPECT_EQ(final_body(hook().send(std::move(r), events, {store, true, true})),
            "GET ct= auth= cookie=jar=1 body=");
  EXPECT_EQ(redirects().at(0).dropped_headers, (std::vector<std::string>{"Authorization", "Cookie"}));
}

// The timeline shows every hop's URL as sent, but no password, as curl -v does.
TEST_F(TransactionTest, TheTimelineNeverShowsAPassword) {
  const std::string port = std::to_string(server.port());
  auto r = test_support::get("http://bob:Pw1Secret@127.0.0.1:" + port + "/to-userinfo");
  EXPECT_EQ(final_body(hook().send(std::move(r), events, {})).substr(0, 4), "GET ");
  std::vector<std::string> shown;
  for (auto& e : events->drain()) {
    if (auto* sent = std::get_if<models::HttpResponseEventSendUrl>(&e)) {
      shown.push_back(sent->username + ":" + sent->password + " " + sent->path + "?" + sent->query);
    } else if (auto* hop = std::get_if<RedirectEvent>(&e)) {
      shown.push_back(hop->url);
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"bob:*** /to-userinfo?",
                                             "http://alice:***@127.0.0.1:" + port + "/landing?token=t",
                                             "alice:*** /landing?token=t"}));
}

TEST_F(TransactionTest, CookiesSetOnEachHopAreSentOnTheNext) {
  CookieStore store;
  EXPECT_EQ(final_body(hook().send(request("GET", "/hop1"), events, {store, true, true})),
            "GET ct= auth= cookie=c1=1; c2=2 body=");
  EXPECT_EQ(store.get_all_cookies().size(), 2u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Cookie"), "c1=1");

  // Storing switched off leaves the store alone.
  CookieStore untouched;
  hook().send(request("GET", "/hop1"), events, {untouched, true, false});
  EXPECT_TRUE(untouched.get_all_cookies().empty());
}

// Set-Cookie lines exactly as a server writes them, then the Cookie header the next send
// carries: an empty Path (written so, or bare) matches every path, and a cookie with a control
// character in it, or past 4,096 bytes, is ignored rather than stored, where it would break
// every later send.
TEST_F(TransactionTest, RawSetCookieLinesAndTheNextSendsCookieHeader) {
  struct Case {
    std::string name;
    std::string set_cookie;  // the raw header value
    std::string next;        // the path of the second send
    std::string received;    // what the server saw of it
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"last path empty", "foo=bar; path=/dog; path=", "/cat", "cookie=foo=bar", 1},
      {"bare path", "foo=bar; path", "/cat", "cookie=foo=bar", 1},
      {"path kept when not emptied", "foo=bar; path=/dog", "/cat", "no cookie", 1},
      {"CR in the value", "foo=b\rar", "/dog/x", "no cookie", 0},
      {"SOH in the value", "foo=b\x01" "ar", "/dog/x", "no cookie", 0},
      {"DEL in the name", "fo\x7fo=bar", "/dog/x", "no cookie", 0},
      {"ESC in an attribute", "foo=bar; path=/\x1b", "/dog/x", "no cookie", 0},
      {"TAB inside the value is kept", "foo=b\tar", "/dog/x", "cookie=foo=b\tar", 1},
      {"no name", "=bar", "/dog/x", "no cookie", 0},
      {"a name of white space", "\xc2\xa0=bar", "/dog/x", "no cookie", 0},
      {"name and value of 4,096 bytes", "n=" + std::string(4095, 'v') + "; path=/", "/dog/x",
       "cookie=n=" + std::string(4095, 'v'), 1},
      {"name and value of 4,097 bytes", "n=" + std::string(4096, 'v') + "; path=/", "/dog/x", "no cookie", 0},
  };
  const auto* table = &cases;
  test_support::RawServer raw([table](test_support::RawServer::Connection& connection) {
    const auto head = connection.read_until("\r\n\r\n");
    if (!head) return;
    std::string body;
    std::string extra;
    if (head->starts_with("GET /dog/set?")) {
      extra = "Set-Cookie: " + table->at(std::stoul(head->substr(13))).set_cookie + "\r\n";
    } else if (const auto cookie = head->find("\r\nCookie: "); cookie != std::string::npos) {
      body = "cookie=" + head->substr(cookie + 10, head->find("\r\n", cookie + 10) - cookie - 10);
    } else {
      body = "no cookie";
    }
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body);
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    CookieStore store;
    EXPECT_EQ(final_body(hook().send(test_support::get(raw.url("/dog/set?" + std::to_string(i))), events,
                                     {store, true, true})),
              "");
    EXPECT_EQ(store.get_all_cookies().size(), c.stored);
    EXPECT_EQ(final_body(hook().send(test_support::get(raw.url(c.next)), events, {store, true, true})), c.received);
  }
}

// A jar of an older version may hold cookies no Set-Cookie line makes: the server sees only the
// others, in one header it can read, and the jar keeps them all.
TEST_F(TransactionTest, AnOldJarsCookiesNoSetCookieLineMakesStayOutOfTheHeader) {
  test_support::RawServer raw([](test_support::RawServer::Connection& connection) {
    const auto head = connection.read_until("\r\n\r\n");
    if (!head) return;
    std::string body = "no cookie";
    if (const auto cookie = head->find("\r\nCookie: "); cookie != std::string::npos) {
      body = "cookie=" + head->substr(cookie + 10, head->find("\r\n", cookie + 10) - cookie - 10);
    }
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  });
  const auto cookie = [](std::string name, std::string value) {
    return models::Cookie{std::move(name), std::move(value), models::CookieDomainHostOnly{"127.0.0.1"},
                          models::CookieExpiresSessionEnd{}, "/", false, false, {}};
  };
  CookieStore store({cookie("good1", "1"), cookie("v_ctl", "a\x05" "b"), cookie("n;semi", "1"), cookie("n=eq", "1"),
                     cookie("", "emptyname"), cookie("v_nul", std::string("a\0b", 3)),
                     cookie(std::string("n\0ul", 4), "1"), cookie("good2", "2")});
  EXPECT_EQ(final_body(hook().send(test_support::get(raw.url("/")), events, {store, true, true})),
            "cookie=good1=1; good2=2");
  EXPECT_EQ(store.get_all_cookies().size(), 8u);
}

TEST_F(TransactionTest, TenRedirectsThenTheLimit) {
  EXPECT_EQ(final_body(hook().send(request("GET", "/loop/0"), events, {})),
            "<Request failed with Maximum redirect limit (10) exceeded>");
  EXPECT_EQ(redirects().size(), 10u);
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(TransactionTest, CancelWhileTheServerIsSlow) {
  auto h = hook();
  h.cancel = CancelSignal{};
  std::thread canceller([this, signal = *h.cancel] {
    EXPECT_TRUE(server.wait_for_requests(1)) << "the slow request never came";
    auto copy = signal;
    copy.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(final_body(h.send(request("GET", "/slow"), events, {})), "<Request canceled>");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A body read whole stops past its bound, so an answer with no end cannot fill the memory.
TEST(ReadAll, StopsPastItsBound) {
  const std::string text(20000, 'b');  // over two of its buffers
  StringReader within(text);
  EXPECT_EQ(read_all(within, text.size()), text);
  StringReader past(text);
  EXPECT_EQ(read_all(past, text.size() - 1).error(), "the body is longer than 19999 bytes");
}

TEST(RedirectTarget, ResolvesAsRfc3986References) {
  struct Case {
    std::string base, location, expected;
  };
  const Case cases[] = {
      {"http://a/b/c?x=1/2", "/d", "http://a/d"},
      {"http://a/b/c?q=a/b", "d", "http://a/b/d"},
      {"http://a/b/c", "//other.host/x", "http://other.host/x"},
      {"http://a/b/c", "HTTPS://x/y", "https://x/y"},
      {"http://a/b/c/", "../d/./e", "http://a/b/d/e"},
      {"http://a:8080", "x", "http://a:8080/x"},
      {"http://a/b", "?q=1", "http://a/b?q=1"},
      {"http://a/b", "/\xc3\xa9 t", "http://a/%C3%A9%20t"},
      {"http://a/b", "http://h\xc3\xa9.x:81/\xc3\xa9", "http://h\xc3\xa9.x:81/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(redirect_target(c.base, c.location), c.expected);
  }
}

TEST(RedirectHeaders, CrossOriginAndBodyHeaders) {
  Headers headers{{"Authorization", "a"}, {"cookie", "c"}, {"X-A", "1"}, {"Content-Type", "t"}, {"Expect", "100-continue"}};
  EXPECT_TRUE(drop_cross_origin_headers(headers, "http://a/x", "https://a:80/y").empty());
  auto dropped = drop_cross_origin_headers(headers, "http://a/x", "https://a/y");
  EXPECT_EQ(dropped, (std::vector<std::string>{"Authorization", "cookie"}));
  drop_body_headers(headers, dropped);
  EXPECT_EQ(headers, (Headers{{"X-A", "1"}}));
  record_dropped_header(dropped, "COOKIE");
  EXPECT_EQ(dropped.size(), 4u);
}

}  // namespace
}  // namespace quib::http
