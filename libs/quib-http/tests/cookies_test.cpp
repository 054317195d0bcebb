/*
 * Drives CookieStore through its public calls: Set-Cookie lines go in with the URL that answered,
 * and the Cookie header for a later URL or the list of held cookies comes out. Jars that no
 * response could have filled are built by handing Cookie values to the constructor. The tests keep
 * two questions apart: what the jar holds, read with get_all_cookies, and what it sends, read with
 * get_cookie_header, since a cookie can be held yet left out. Order matters throughout, because
 * the jar lists its cookies oldest first and drops from that end.
 */
#include <gtest/gtest.h>

#include "quib/http/cookies.hpp"

namespace quib::http {
namespace {

using models::Cookie;

// The result is dereferenced without a check, so the text must be a URL that parse_url accepts.
ParsedUrl url(std::string_view text) { return *parse_url(text); }

// Starts from an empty jar on each call, so no case sees another's cookies. With nothing to send
// the result is nullopt, not an empty string.
std::optional<std::string> header_after(std::string_view from, std::vector<std::string> set_cookies,
                                        std::string_view to) {
  CookieStore store;
  store.store_cookies_from_response(url(from), set_cookies);
  return store.get_cookie_header(url(to));
}

TEST(CookieStore, SetAndSendTable) {
  struct Case {
    std::string name;
    // The URL whose response set the cookie; it supplies the host and the default path when the
    // line names neither.
    std::string from;
    std::string set_cookie;
    std::string to;
    std::optional<std::string> header;
  };
  // The default path is the setting URL's path up to its last slash: /a/b/c gives /a/b. That
  // matches /a/b and /a/b/d but not /a/bc, as a match has to end at a slash. A refused Domain
  // drops the whole cookie instead of making it host-only, which is why the Domain=com row asks
  // the setting host itself and still expects nothing.
  const Case cases[] = {
      {"leading dot, capitals", "http://www.example.com/", "a=1; Domain=.EXAMPLE.com", "http://api.example.com/", "a=1"},
      {"suffix needs a dot", "http://www.example.com/", "a=1; Domain=example.com", "http://badexample.com/", std::nullopt},
      {"single component refused", "http://example.com/", "a=1; Domain=com", "http://example.com/", std::nullopt},
      {"localhost domain", "http://localhost/", "a=1; Domain=localhost", "http://localhost/x", "a=1"},
      {"host only", "http://example.com/", "a=1", "http://example.com/", "a=1"},
      {"host only not to subdomain", "http://example.com/", "a=1", "http://www.example.com/", std::nullopt},
      {"max-age 0 expires", "http://example.com/", "a=1; Max-Age=0", "http://example.com/", std::nullopt},
      {"max-age beats expires", "http://example.com/", "a=1; Max-Age=100; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
       "http://example.com/", "a=1"},
      {"past expires", "http://example.com/", "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "http://example.com/", std::nullopt},
      {"default path sent below", "http://example.com/a/b/c", "a=1", "http://example.com/a/b/d", "a=1"},
      {"default path itself", "http://example.com/a/b/c", "a=1", "http://example.com/a/b", "a=1"},
      {"default path not a prefix word", "http://example.com/a/b/c", "a=1", "http://example.com/a/bc", std::nullopt},
      {"secure not over http", "https://example.com/", "a=1; Secure", "http://example.com/", std::nullopt},
      {"secure over https", "https://example.com/", "a=1; Secure", "https://example.com/", "a=1"},
      // Loopback hosts are secure enough over plain http, as browsers hold.
      {"secure to localhost", "http://localhost/", "a=1; Secure", "http://localhost:8080/", "a=1"},
      {"secure to a .localhost name", "http://app.localhost/", "a=1; Secure", "http://app.localhost/", "a=1"},
      {"secure to 127.0.0.1", "http://127.0.0.1/", "a=1; Secure", "http://127.0.0.1:3000/", "a=1"},
      {"secure to 127.8.9.10", "http://127.8.9.10/", "a=1; Secure", "http://127.8.9.10/", "a=1"},
      {"secure to [::1]", "http://[::1]/", "a=1; Secure", "http://[::1]:8080/", "a=1"},
      {"secure not to a look-alike name", "https://127.0.0.1.example.com/", "a=1; Secure",
       "http://127.0.0.1.example.com/", std::nullopt},
      {"secure not to localhost.example", "https://localhost.example/", "a=1; Secure", "http://localhost.example/",
       std::nullopt},
      {"foreign domain refused", "http://evil.com/", "a=1; Domain=example.com", "http://example.com/", std::nullopt},
      {"parent domain allowed", "http://a.b.example.com/", "a=1; Domain=b.example.com", "http://c.b.example.com/", "a=1"},
      {"unparseable skipped", "http://example.com/", "novalue", "http://example.com/", std::nullopt},
      {"empty name skipped", "http://example.com/", "=v", "http://example.com/", std::nullopt},
      // A name of Unicode white space trims to nothing, as ASCII white space does.
      {"white space name skipped", "http://example.com/", "\xc2\xa0=v", "http://example.com/", std::nullopt},
      {"value keeps its =", "http://example.com/", "a=b=c; Path=/", "http://example.com/", "a=b=c"},
  };
  for (const auto& c : cases) {
    // Every row fails at the same source line, so the trace is what tells which one it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(header_after(c.from, {c.set_cookie}, c.to), c.header);
  }
}

// The path is no part of a cookie's identity here: a=3 with Path=/ replaces a=1 with Path=/x. The
// replacement goes to the end, so b now comes first, both in the list and in the header.
TEST(CookieStore, ReplacesByNameAndDomainAndKeepsOrder) {
  CookieStore store;
  store.store_cookies_from_response(url("http://example.com/x/y"), {"a=1; Path=/x", "b=2"});
  store.store_cookies_from_response(url("http://example.com/"), {"a=3; Path=/"});
  const auto all = store.get_all_cookies();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "b");
  EXPECT_EQ(all[1].value, "3");
  EXPECT_EQ(all[1].path, "/");
  EXPECT_EQ(store.get_cookie_header(url("http://example.com/x/z")), "b=2; a=3");
  // std::get throws if the variant holds another kind, so this also checks that a line without
  // Domain made a host-only cookie.
  EXPECT_EQ(std::get<models::CookieDomainHostOnly>(all[0].domain).value, "example.com");
}

// The range is half open: ("c", 0, 200) gives c0=v to c199=v.
std::vector<std::string> numbered(std::string_view prefix, int from, int to, std::string_view attributes = "") {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(std::string(prefix) + std::to_string(i) + "=v" + std::string(attributes));
  return lines;
}

// A server that answers each send with new cookies cannot grow the jar without end: past 180 a
// domain or 3,000 in all, the expired ones go first, then the oldest.
TEST(CookieStore, ADomainAndTheJarAreBoundedOldestFirst) {
  CookieStore store;
  store.store_cookies_from_response(url("http://example.com/"), numbered("c", 0, 200));
  auto all = store.get_all_cookies();
  ASSERT_EQ(all.size(), 180u);
  EXPECT_EQ(all.front().name, "c20");
  EXPECT_EQ(all.back().name, "c199");
  // One set again moves to the newest end and outlives those set after it the first time.
  store.store_cookies_from_response(url("http://example.com/"), {"c20=again"});
  store.store_cookies_from_response(url("http://example.com/"), {"d=1"});
  all = store.get_all_cookies();
  ASSERT_EQ(all.size(), 180u);
  // Setting c20 again left c21 the oldest, and adding d made 181, so c21 went. What remains is c22
  // to c199 at 0 to 177, c20 at 178 and d at 179.
  EXPECT_EQ(all.front().name, "c22");
  EXPECT_EQ(all[178].value, "again");

  // Expired ones go before any live one.
  std::vector<Cookie> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back({"old" + std::to_string(i), "v", models::CookieDomainHostOnly{"x.com"}, models::CookieExpiresAtUtc{"-5"},
                    "/", false, false, {}});
  }
  for (int i = 0; i < 178; ++i) {
    held.push_back({"live" + std::to_string(i), "v", models::CookieDomainHostOnly{"x.com"},
                    models::CookieExpiresSessionEnd{}, "/", false, false, {}});
  }
  CookieStore with_expired(held);
  // 5 expired, 178 live and 3 new make 186, six too many. The five expired go first, then live0,
  // the oldest live one.
  with_expired.store_cookies_from_response(url("http://x.com/"), numbered("new", 0, 3));
  all = with_expired.get_all_cookies();
  ASSERT_EQ(all.size(), 180u);
  EXPECT_EQ(all.front().name, "live1");
  EXPECT_EQ(all.back().name, "new2");

  // In all: twenty hosts of 160 make 3,200, and the oldest 200 go.
  CookieStore many;
  // 160 a host stays under the 180 a domain may hold, so only the bound on the whole jar acts.
  for (int host = 0; host < 20; ++host) {
    many.store_cookies_from_response(url("http://h" + std::to_string(host) + ".example/"), numbered("c", 0, 160));
  }
  all = many.get_all_cookies();
  ASSERT_EQ(all.size(), 3000u);
  // The 200 dropped are all 160 of h0 and then c0 to c39 of h1, which leaves h1's c40 in front and
  // h0 with no header.
  EXPECT_EQ(std::get<models::CookieDomainHostOnly>(all.front().domain).value, "h1.example");
  EXPECT_EQ(all.front().name, "c40");
  EXPECT_EQ(many.get_cookie_header(url("http://h0.example/")), std::nullopt);
}

// Neither a missing nor an empty domain matches a host. An expiry that is not a number does not
// expire the cookie, and its empty path matches /p, so c is sent. The expired d is held back, yet
// reading the header removes nothing: all four stay in the jar.
TEST(CookieStore, OldJarDomainsAreKeptButNeverSent) {
  Cookie not_present{"a", "1", models::CookieDomainNotPresent{}, models::CookieExpiresSessionEnd{}, "/", false, false, {}};
  Cookie empty{"b", "2", models::CookieDomainEmpty{}, models::CookieExpiresSessionEnd{}, "/", false, false, {}};
  Cookie bad_expiry{"c", "3", models::CookieDomainHostOnly{"x.com"}, models::CookieExpiresAtUtc{"soon"}, "", false, false, {}};
  Cookie expired{"d", "4", models::CookieDomainHostOnly{"x.com"}, models::CookieExpiresAtUtc{"-5"}, "/", false, false, {}};
  CookieStore store({not_present, empty, bad_expiry, expired});
  EXPECT_EQ(store.get_cookie_header(url("http://x.com/p")), "c=3");
  EXPECT_EQ(store.get_all_cookies().size(), 4u);
  EXPECT_FALSE(store.get_cookie_header(url("file:///tmp/x")));
}

// A Set-Cookie line with a control character other than TAB anywhere in it is ignored, as
// browsers ignore it: stored, its name or value could not go into a Cookie header again.
TEST(CookieStore, ControlCharactersMakeASetCookieLineIgnored) {
  for (int ch = 0; ch < 0x80; ++ch) {
    // Skips the printable characters, leaving 0x00 to 0x1f and 0x7f.
    if (ch >= 0x20 && ch != 0x7f) continue;
    const char c = static_cast<char>(ch);
    // The character is tried in the value, in the name and in an attribute. Adding it as a char
    // keeps NUL in the string, where a C string literal would end.
    for (const std::string& line : {std::string("a=1") + c + "2", std::string("a") + c + "b=1",
                                    std::string("a=1; Path=/") + c}) {
      SCOPED_TRACE(ch);
      CookieStore store;
      // The good line beside it shows that only the offending line is dropped, not the whole
      // response.
      store.store_cookies_from_response(url("http://example.com/"), {line, "ok=1"});
      const auto all = store.get_all_cookies();
      if (ch == '\t') {
        EXPECT_EQ(all.size(), 2u);
      } else {
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].name, "ok");
      }
    }
  }
}

// A jar written before such cookies were refused may still hold one: it stays in the jar but is
// left out of the Cookie header, so the send goes out with the others.
TEST(CookieStore, AStoredCookieTheHeaderCannotCarryIsLeftOut) {
  const auto cookie = [](std::string name, std::string value) {
    return Cookie{std::move(name), std::move(value), models::CookieDomainHostOnly{"x.com"},
                  models::CookieExpiresSessionEnd{}, "/", false, false, {}};
  };
  // Each of these no Set-Cookie line could have made; those after `b` are what a line can carry.
  CookieStore store({cookie("a", "1"), cookie("cr", "x\ry"), cookie("lf\n", "1"), cookie("nul", std::string("x\0y", 3)),
                     cookie("v_ctl", "a\x05" "b"), cookie("del", "a\x7f"), cookie("n;semi", "1"), cookie("n=eq", "1"),
                     cookie("", "emptyname"), cookie("v", "a;b"), cookie(" sp", "1"), cookie("sp", "1 "),
                     cookie("\xc2\xa0", "nbsp"), cookie("b", "2"), cookie("eq", "x=y"), cookie("tab", "a\tb"),
                     cookie("utf8", "\xc3\xa9"), cookie("empty", "")});
  // Spaces around a name or value, a semicolon, or an = in the name would read back as something
  // else, so those cookies are left out. An = or a tab inside a value, bytes above ASCII and an
  // empty value are all sent.
  EXPECT_EQ(store.get_cookie_header(url("http://x.com/")), "a=1; b=2; eq=x=y; tab=a\tb; utf8=\xc3\xa9; empty=");
  EXPECT_EQ(store.get_all_cookies().size(), 18u);
  CookieStore only_bad({cookie("cr", "x\ry")});
  // When no cookie can be carried there is no header at all, not an empty one.
  EXPECT_FALSE(only_bad.get_cookie_header(url("http://x.com/")));
}

// The last Path wins even when it is empty, bare or blank. The default path here would be /dog,
// which does not match /cat, so the header sent to /cat shows that an empty Path does not fall
// back to the default.
TEST(CookieStore, AnEmptyPathAttributeMatchesEveryPath) {
  for (const std::string line : {"a=1; Path=/dog; Path=", "a=1; Path", "a=1; Path=/dog; Path= "}) {
    SCOPED_TRACE(line);
    CookieStore store;
    store.store_cookies_from_response(url("http://x.com/dog/set"), {line});
    ASSERT_EQ(store.get_all_cookies().size(), 1u);
    EXPECT_EQ(store.get_all_cookies()[0].path, "");
    EXPECT_EQ(store.get_cookie_header(url("http://x.com/cat")), "a=1");
  }
}

TEST(CookieStore, DomainHelpers) {
  // Outer blanks and all leading dots go, and letters become lower case. Text with nothing left
  // after that gives no value.
  EXPECT_EQ(normalize_domain("  ..Example.COM "), "example.com");
  EXPECT_FALSE(normalize_domain(" . "));
  // The cookie's own domain is normalized before the comparison, so its dot and capitals do not
  // matter.
  EXPECT_TRUE(domain_equals(models::CookieDomainSuffix{".Example.com"}, "example.com"));
  EXPECT_TRUE(domain_equals(models::CookieDomainHostOnly{"example.com"}, "example.com"));
  EXPECT_FALSE(domain_equals(models::CookieDomainNotPresent{}, "example.com"));
}

}  // namespace
}  // namespace quib::http
