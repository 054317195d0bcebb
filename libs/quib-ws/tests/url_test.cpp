// URL parsing and query building, the handshake header rules and the authentication context id.
#include <gtest/gtest.h>

#include "quib/ws/handshake.hpp"
#include "quib/ws/url.hpp"

namespace quib::ws {
namespace {

// Parsing also normalizes: the scheme and host become lower case, a missing path becomes "/", and
// a port equal to the scheme's default is dropped, as 80 is for ws.
TEST(WsUrl, ParsesAsABrowserWould) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view input;
    std::string_view text;  // empty: the error below
    std::string_view error;
  };
  // Inputs with a NUL need the `sv` suffix, since a plain literal converted to a string_view ends
  // at the first NUL. In "h:8080:80" everything after the first colon is taken as the port, hence
  // the error text "8080:80".
  const Case cases[] = {
      {"ws://Example.COM:8080/a?b=1#f", "ws://example.com:8080/a?b=1#f", ""},
      {"WSS://host", "wss://host/", ""},
      {"ws://host:80/x", "ws://host/x", ""},
      {"ws://[::1]:9/", "ws://[::1]:9/", ""},
      {"ws://h/a b/{x}?q=\"1\"", "ws://h/a%20b/%7Bx%7D?q=%221%22", ""},
      {"ws://h/100%", "ws://h/100%25", ""},
      {"ws://", "", "empty host"},
      {"ws:///path", "", "empty host"},
      {"ws:host", "", "empty host"},
      {"ws://h:99999/", "", "ws://h:99999/: its port 99999 is not a number from 1 to 65535"},
      {"ws://h:8x/", "", "ws://h:8x/: its port 8x is not a number from 1 to 65535"},
      {"ws://h:8080:80/", "", "ws://h:8080:80/: its port 8080:80 is not a number from 1 to 65535"},
      {"ws://exa mple.com/", "", "invalid domain character"},
      // The name lookup would read "127.0.0.1" of it; in the path a NUL is written "%00".
      {"ws://127.0.0.1\0.invalid/"sv, "", "invalid domain character"},
      {"ws://127.0.0.1:80\0/"sv, "", "ws://127.0.0.1:80%00/: its port 80%00 is not a number from 1 to 65535"},
      {"ws://h/a\0b?c\0"sv, "ws://h/a%00b?c%00", ""},
      {"localhost:1234/x", "localhost:1234/x", ""},  // "localhost" is its scheme
      {"/just/a/path", "", "relative URL without a base"},
  };
  for (const Case& c : cases) {
    // Names the failing input. An ASSERT below ends the whole test, so later cases do not run
    // after such a failure.
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (c.text.empty()) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.error);
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->text(), c.text);
    }
  }
}

// The port is 443 from the wss scheme while `explicit_port` stays false, as the text names none.
// The target leaves out the fragment, and an IPv6 host keeps its brackets.
TEST(WsUrl, PartsForTheHandshake) {
  auto url = Url::parse("wss://[::1]/p?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->port(), 443);
  EXPECT_FALSE(url->explicit_port());
  EXPECT_EQ(url->target(), "/p?q=1");
  EXPECT_EQ(url->for_log(), "wss://[::1]/p");
  // Log lines show neither the password nor the query.
  auto secret = Url::parse("ws://alice:Hunter2Pw@h:81/p?token=Sekrit111");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->for_log(), "ws://alice:***@h:81/p");
}

// Pairs go behind the existing `x=0` and before `#top`. A space becomes "+", and "é" becomes
// %C3%A9, one escape for each of its two UTF-8 bytes.
TEST(WsUrl, QueryPairsAreFormEncodedAfterTheUrlsOwn) {
  auto url = Url::parse("ws://h/p?x=0#top");
  ASSERT_TRUE(url);
  url->append_query_pair("k", "v");
  url->append_query_pair("p", "1");
  url->append_query_pair("token", "a b&c=d/é");
  EXPECT_EQ(url->text(), "ws://h/p?x=0&k=v&p=1&token=a+b%26c%3Dd%2F%C3%A9#top");

  // Without a query the first pair opens one with "?", and an empty value still keeps its "=".
  auto bare = Url::parse("ws://h");
  ASSERT_TRUE(bare);
  bare->append_query_pair("a", "");
  EXPECT_EQ(bare->text(), "ws://h/?a=");
  // Form encoding escapes "~", which ordinary percent-encoding of URLs leaves alone.
  EXPECT_EQ(form_urlencode("*-._~ "), "*-._%7E+");
}

// Only ws and wss are mapped; a URL that is already https passes unchanged, and an explicit port
// such as 8 is kept.
TEST(WsUrl, CookiesSeeHttpSchemes) {
  for (const auto& [input, expected] : {std::pair{"ws://h:8/x", "http://h:8/x"},
                                        std::pair{"wss://h/x", "https://h/x"},
                                        std::pair{"https://h/x", "https://h/x"}}) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url);
    EXPECT_EQ(websocket_url_to_http(*url).text(), expected);
  }
}

TEST(WsHandshake, HeaderRules) {
  // An accepted header gives an empty result, a refused one the message. A tab is the one control
  // character accepted here.
  EXPECT_FALSE(header_refusal("X-Token", "a\tb"));
  EXPECT_EQ(header_refusal("X Token", "v"), "Invalid header name \"X Token\"");
  EXPECT_EQ(header_refusal("", "v"), "Invalid header name \"\"");
  // A line break in a value would end the header and start another in the handshake.
  EXPECT_EQ(header_refusal("X", "a\r\nInjected: 1"), "Invalid value for header \"X\"");
  EXPECT_EQ(header_refusal("X", std::string("a\x7f", 2)), "Invalid value for header \"X\"");
  // The length 3 is needed: without it the string would stop at the NUL and hold just "a".
  EXPECT_EQ(header_refusal("X", std::string("a\0b", 3)), "Invalid value for header \"X\"");

  // Names match without regard to case. Setting "x-a" replaces the value of "X-A" but keeps its
  // first spelling and place, so three sets leave two entries.
  HeaderMap map;
  map.set("X-A", "1");
  map.set("cookie", "a=b");
  map.set("x-a", "2");
  ASSERT_EQ(map.entries().size(), 2u);
  EXPECT_EQ(map.entries()[0], (Header{"X-A", "2"}));
  EXPECT_EQ(map.get("COOKIE"), "a=b");
}

}  // namespace
}  // namespace quib::ws
