/*
 * Checks how cookies and cookie jars are read, written and printed. A cookie record has a current
 * form, with separate name and value members, and an older one that carries a raw cookie line;
 * both read into the same Cookie, and writing produces the current form. Most reads go through
 * read with a Dialect, so that text, JSON values and buffered content are held to the same result,
 * and the few places where their errors differ are spelled out. A stored list keeps its good
 * cookies and reports the bad ones, whereas a jar fails as a whole. The session cookie constants
 * and their two JSON spellings are shared by the later tests and have to change together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/cookie.hpp"
#include "quib/models/cookie_jar.hpp"

namespace quib::models {
namespace {

using codec::DateTime;
using namespace codec::test_support;

// Both forms are tried and neither one's own reason is reported, so a missing member, a wrong type
// and a bare number all end in this one text.
constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum CookieCompat";

// A cookie with only the five required members given, as the current form reads it.
Cookie plain(std::optional<CookieSameSite> same_site = std::nullopt) {
  // The tests start from this value and change single members, so an expected cookie shows only
  // what its input adds.
  return Cookie{"a", "b", CookieDomainNotPresent{}, CookieExpiresSessionEnd{}, "/", false, false,
                same_site};
}

// A current-form object with the given domain and expiry and further members after `path`.
std::string current(std::string_view domain, std::string_view expires, std::string_view rest = "") {
  // The arguments are pasted in as JSON, not as plain strings: a string value must bring its own
  // quotes, and rest must start with a comma, as in ,"secure":true.
  return R"({"name":"a","value":"b","domain":)" + std::string(domain) + R"(,"expires":)" +
         std::string(expires) + R"(,"path":"/")" + std::string(rest) + "}";
}

RawCookieParts parts(std::string name, std::string value, bool secure = false,
                     bool http_only = false, std::optional<CookieSameSite> same_site = {}) {
  return RawCookieParts{std::move(name), std::move(value), secure, http_only, same_site};
}

TEST(CookieRawLine, NameValueAndAttributes) {
  using S = CookieSameSite;
  // The part before the first semicolon is the name and value whatever it says, so "Secure; a=b"
  // is a cookie named Secure with no flag set. It splits at its first equals sign: a=b=c gives the
  // value b=c. For Secure and HttpOnly mere presence counts, so secure=false still turns the flag
  // on. The last recognised SameSite wins, and an unrecognised one leaves the earlier choice
  // alone: Lax then None gives None, but Lax then bogus stays Lax.
  struct Case {
    std::string_view raw;
    RawCookieParts expected;
  } cases[] = {
      {"a=b", parts("a", "b")},
      {"  a = b c ; Secure", parts("a", "b c", true)},
      {"a", parts("a", "")},
      {"=b", parts("", "b")},
      {"a=b=c", parts("a", "b=c")},
      {"", parts("", "")},
      {"SID=AbC; HTTPONLY", parts("SID", "AbC", false, true)},
      {"a=b; secure=false", parts("a", "b", true)},
      {"a=b; SameSite=STRICT", parts("a", "b", false, false, S::Strict)},
      {"a=b; samesite=other", parts("a", "b")},
      {"a=b; SameSite=Lax; SameSite=None", parts("a", "b", false, false, S::None)},
      {"a=b; SameSite=Lax; SameSite=bogus", parts("a", "b", false, false, S::Lax)},
      {"a=b;;", parts("a", "b")},
      {"Secure; a=b", parts("Secure", "")},
      {"a=b; Domain=x.test; Path=/p; Max-Age=5", parts("a", "b")},
      {"a=\tb\n; SAMESITE =  none ;HttpOnly=", parts("a", "b", false, true, S::None)},
      // Unicode white space (no-break space, ideographic space, em space, next line, line
      // separator) is trimmed like ASCII white space.
      {"\u00a0a\u3000=\u2003b\u0085;\u2028Secure\u00a0", parts("a", "b", true)},
      // A zero-width space is not white space; neither are bytes that are not UTF-8.
      {"\u200ba=b", parts("\u200ba", "b")},
      {"a=b\xc2", parts("a", "b\xc2")},
      {"\xa0" "a=b", parts("\xa0" "a", "b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(cookie_name_value_from_raw(c.raw), c.expected);
  }
}

// A text and the cookie it reads as on every dialect; none: neither form reads it.
struct CookieCase {
  std::string text;
  std::optional<Cookie> expected;
};

// Reads each text on each dialect and compares either the cookie or the error. A failed ASSERT
// returns from this helper only, which skips its remaining cases, but the calling test carries on
// with whatever follows the call.
void expect_cookies(std::span<const CookieCase> cases) {
  for (const auto& c : cases) {
    for (Dialect d : kAll) {
      // The dialect is part of the trace because one text runs several times, and a failure may
      // concern just one of the runs.
      SCOPED_TRACE(c.text + " dialect " + std::to_string(static_cast<int>(d)));
      auto cookie = read<Cookie>(d, c.text);
      if (c.expected) {
        ASSERT_TRUE(cookie) << cookie.error().text;
        EXPECT_EQ(*cookie, *c.expected);
      } else {
        ASSERT_FALSE(cookie);
        // The text member holds the bare reason without a position, which lets one constant serve
        // all dialects; message() is what adds line and column.
        EXPECT_EQ(cookie.error().text, kNoMatch);
      }
    }
  }
}

TEST(Cookie, CurrentForm) {
  Cookie flags = plain(CookieSameSite::Strict);
  // These three members are the optional ones at the end of the record, and this cookie is
  // expected from both the object and the eight-element array below.
  flags.secure = flags.http_only = true;
  Cookie host_at = plain();
  host_at.domain = CookieDomainHostOnly{"h.test"};
  host_at.expires = CookieExpiresAtUtc{"1700000000"};
  Cookie suffix = plain();
  suffix.domain = CookieDomainSuffix{"test"};
  Cookie empty = plain();
  empty.domain = CookieDomainEmpty{};

  // Variants without data may be written as a string or as an object holding null, so "Lax" and
  // {"Lax":null} are equal, but {"Lax":{}} and the lower-case "lax" are refused. Null stands for
  // an absent sameSite, yet it is an error for secure. In the array form the first five elements
  // are required and the last three may be left off: four elements are too few and nine too many.
  const CookieCase cases[] = {
      {current(R"("NotPresent")", R"("SessionEnd")"), plain()},
      {current(R"("NotPresent")", R"("SessionEnd")", R"(,"sameSite":null)"), plain()},
      {current(R"("NotPresent")", R"("SessionEnd")", R"(,"sameSite":"None")"),
       plain(CookieSameSite::None)},
      {current(R"("NotPresent")", R"("SessionEnd")", R"(,"sameSite":{"Lax":null})"),
       plain(CookieSameSite::Lax)},
      {current(R"("NotPresent")", R"("SessionEnd")", R"(,"sameSite":"lax")"), std::nullopt},
      {current(R"("NotPresent")", R"("SessionEnd")", R"(,"sameSite":{"Lax":{}})"), std::nullopt},
      {current(R"("NotPresent")", R"("SessionEnd")", R"(,"secure":null)"), std::nullopt},
      {current(R"("NotPresent")", R"("SessionEnd")", R"(,"secure":"true")"), std::nullopt},
      // Unknown keys, the older form's own among them, are ignored.
      {current(R"("NotPresent")", R"("SessionEnd")",
               R"(,"secure":true,"httpOnly":true,"sameSite":"Strict","raw_cookie":"x=y","Path":1)"),
       flags},
      {current(R"({"HostOnly":"h.test"})", R"({"AtUtc":"1700000000"})"), host_at},
      {current(R"({"Suffix":"test"})", R"({"SessionEnd":null})"), suffix},
      {current(R"({"Empty":null})", R"("SessionEnd")"), empty},
      {current(R"("HostOnly")", R"("SessionEnd")"), std::nullopt},
      {current(R"("hostonly")", R"("SessionEnd")"), std::nullopt},
      {current(R"({"Empty":true})", R"("SessionEnd")"), std::nullopt},
      {current(R"({"HostOnly":"h","Suffix":"s"})", R"("SessionEnd")"), std::nullopt},
      {current("{}", R"("SessionEnd")"), std::nullopt},
      {current(R"("NotPresent")", R"("AtUtc")"), std::nullopt},
      {R"({"name":"a","value":"b","domain":"NotPresent","expires":"SessionEnd"})", std::nullopt},
      {R"({"Name":"a","value":"b","domain":"NotPresent","expires":"SessionEnd","path":"/"})",
       std::nullopt},
      {R"(["a","b","NotPresent","SessionEnd","/"])", plain()},
      {R"(["a","b","NotPresent","SessionEnd","/",true,true,"Strict"])", flags},
      {R"(["a","b","NotPresent","SessionEnd","/",false,false,null,1])", std::nullopt},
      {R"(["a","b","NotPresent","SessionEnd"])", std::nullopt},
      {"5", std::nullopt},
      {R"("a=b")", std::nullopt},
      {"null", std::nullopt},
  };
  expect_cookies(cases);
  // A name given twice fails the current form; JSON values cannot hold it twice.
  const std::string twice = R"({"name":"a",)" + current(R"("Empty")", R"("SessionEnd")").substr(1);
  // The substr(1) above drops the second object's opening brace, which joins its members to the
  // first name and makes a single object with two names. The reported column equals the length of
  // the text, so the error points at the closing brace and not at the repeated key.
  EXPECT_EQ(read<Cookie>(Dialect::Text, twice).error().message(),
            std::string(kNoMatch) + " at line 1 column " + std::to_string(twice.size()));
  EXPECT_EQ(read<Cookie>(Dialect::Content, twice).error().text, kNoMatch);
}

TEST(Cookie, LegacyForm) {
  // Name, value and the three flags come from the raw line; domain, expiry and path come from the
  // record beside it.
  const Cookie sid{"sid",   "abc", CookieDomainSuffix{"example.test"}, CookieExpiresAtUtc{"1700000000"},
                   "/",     true,  true,
                   CookieSameSite::Strict};
  // The path is pasted in as JSON, so it can be a plain string or a pair such as ["/",true]. The
  // pair needs exactly a string and a boolean, but the boolean's value makes no difference to the
  // cookie: true and false both give sid.
  auto legacy = [](std::string_view path) {
    // The line's own Path and Domain attributes lose to the record's members.
    return R"({"raw_cookie":"  sid = abc ; Secure; HttpOnly; SameSite=Strict; Path=/x; Domain=o.test",)"
           R"("domain":{"Suffix":"example.test"},"expires":{"AtUtc":"1700000000"},"path":)" +
           std::string(path) + "}";
  };
  // Expected from the positional older form, whose four elements are raw line, domain, expiry and
  // path. Secure is true because the line says so, while HttpOnly and SameSite are not in the line
  // and stay unset.
  const Cookie short_line{"a",  "b",  CookieDomainHostOnly{"h"}, CookieExpiresSessionEnd{},
                          "/p", true, false,                     std::nullopt};
  const CookieCase cases[] = {
      {legacy(R"("/")"), sid},
      {legacy(R"(["/",true])"), sid},
      {legacy(R"(["/",false])"), sid},
      {legacy(R"(["/"])"), std::nullopt},
      {legacy(R"(["/",true,1])"), std::nullopt},
      {legacy(R"(["/","yes"])"), std::nullopt},
      {legacy(R"([1,true])"), std::nullopt},
      {legacy("null"), std::nullopt},
      {R"(["a=b; Secure",{"HostOnly":"h"},"SessionEnd",["/p",false]])", short_line},
      {R"(["a=b; Secure",{"HostOnly":"h"},"SessionEnd"])", std::nullopt},
      {R"({"domain":"NotPresent","expires":"SessionEnd","path":"/"})", std::nullopt},
  };
  expect_cookies(cases);
}

// Used as the expected value by the stored-list, jar and debug tests too. A change here also has
// to be made in the two texts below and in the positional cookie of the jar's array test.
const Cookie kSession{"sid",  "42", CookieDomainHostOnly{"example.test"}, CookieExpiresSessionEnd{},
                      "/",    false, true,
                      CookieSameSite::Lax};
// Members stand in the order in which a Cookie is written directly to text.
constexpr std::string_view kSessionText =
    R"({"name":"sid","value":"42","domain":{"HostOnly":"example.test"},"expires":"SessionEnd",)"
    R"("path":"/","secure":false,"httpOnly":true,"sameSite":"Lax"})";
// The same cookie after a detour through a JSON value, where the keys come out in alphabetical
// order.
constexpr std::string_view kSessionSorted =
    R"({"domain":{"HostOnly":"example.test"},"expires":"SessionEnd","httpOnly":true,"name":"sid",)"
    R"("path":"/","sameSite":"Lax","secure":false,"value":"42"})";

TEST(Cookie, WrittenInTheCurrentForm) {
  EXPECT_EQ(codec::to_json_text(kSession), kSessionText);
  EXPECT_EQ(codec::to_json_text(codec::to_json_value(kSession)), kSessionSorted);
  const Cookie lasting{"k", "v", CookieDomainSuffix{"test"}, CookieExpiresAtUtc{"1700000000"}, "/p",
                       true, false, std::nullopt};
  const std::string lasting_text = codec::to_json_text(lasting);
  EXPECT_EQ(lasting_text,
            R"({"name":"k","value":"v","domain":{"Suffix":"test"},"expires":{"AtUtc":"1700000000"},)"
            R"("path":"/p","secure":true,"httpOnly":false,"sameSite":null})");
  // Empty strings, false flags and an unset SameSite are all written out, the last as null; no
  // member is dropped for holding a default.
  EXPECT_EQ(codec::to_json_text(Cookie{"", "", CookieDomainEmpty{}, CookieExpiresSessionEnd{}, "", false, false, {}}),
            R"({"name":"","value":"","domain":"Empty","expires":"SessionEnd","path":"",)"
            R"("secure":false,"httpOnly":false,"sameSite":null})");
  // Both key orders have to read back to the same cookie, since member order carries no meaning in
  // the object form.
  for (Dialect d : kAll) {
    EXPECT_EQ(read<Cookie>(d, kSessionText), kSession);
    EXPECT_EQ(read<Cookie>(d, kSessionSorted), kSession);
    EXPECT_EQ(read<Cookie>(d, lasting_text), lasting);
  }
  // A cookie read in the older form is written back in the current one.
  auto old = read<Cookie>(
      Dialect::Text,
      R"({"raw_cookie":"sid=42; HttpOnly; SameSite=Lax","domain":{"HostOnly":"example.test"},)"
      R"("expires":"SessionEnd","path":["/",true]})");
  ASSERT_TRUE(old);
  // The raw line and the boolean beside the path leave no trace: the output is identical to that
  // of a cookie that never had the older form.
  EXPECT_EQ(codec::to_json_text(*old), kSessionText);
}

TEST(Cookie, DebugForms) {
  // The debug form uses http_only and same_site where JSON has httpOnly and sameSite, and wraps a
  // present optional in Some.
  EXPECT_EQ(codec::to_debug(kSession),
            R"(Cookie { name: "sid", value: "42", domain: HostOnly("example.test"), )"
            R"(expires: SessionEnd, path: "/", secure: false, http_only: true, same_site: Some(Lax) })");
  // The input holds a real line break, while the expected raw string holds a backslash and an n:
  // debug output escapes it.
  EXPECT_EQ(codec::to_debug(CookieDomain{CookieDomainSuffix{"a\nb"}}), R"(Suffix("a\nb"))");
  EXPECT_EQ(codec::to_debug(CookieDomain{CookieDomainNotPresent{}}), "NotPresent");
  EXPECT_EQ(codec::to_debug(CookieDomain{CookieDomainEmpty{}}), "Empty");
  EXPECT_EQ(codec::to_debug(CookieExpires{CookieExpiresAtUtc{"17"}}), R"(AtUtc("17"))");
  EXPECT_EQ(codec::to_debug(CookieExpires{CookieExpiresSessionEnd{}}), "SessionEnd");
  EXPECT_EQ(codec::to_debug(CookieSameSite::Strict), "Strict");
  // The SameSite value None and an empty optional print the same word on their own. Inside a
  // cookie they differ, because the former appears as Some(None).
  EXPECT_EQ(codec::to_debug(CookieSameSite::None), "None");
  EXPECT_EQ(codec::to_debug(std::optional<CookieSameSite>{}), "None");
}

TEST(StoredCookies, BadCookieIsSkippedAndTheRestKept) {
  // Five elements: a current-form cookie, an older-form one, an object without a name, a bare
  // number and another current-form cookie. The third and fourth are skipped, so the last one
  // shows that reading goes on after a failure.
  const std::string text = "[" + std::string(kSessionText) +
                           R"(,{"raw_cookie":"old=1; Secure","domain":"NotPresent",)"
                           R"("expires":"SessionEnd","path":"/"},)"
                           R"({"value":"b","domain":"NotPresent","expires":"SessionEnd","path":"/"},)"
                           R"( 5 ,)" +
                           current(R"("Empty")", R"("SessionEnd")") + "]";
  const StoredCookies stored = cookies_from_column(text);
  // The size has to be settled before the elements are indexed.
  ASSERT_EQ(stored.cookies.size(), 3u);
  EXPECT_EQ(stored.cookies[0], kSession);
  EXPECT_EQ(stored.cookies[1],
            (Cookie{"old", "1", CookieDomainNotPresent{}, CookieExpiresSessionEnd{}, "/", true, false, {}}));
  EXPECT_EQ(stored.cookies[2].domain, CookieDomain{CookieDomainEmpty{}});
  // Each skipped cookie is reported with the place where it ended.
  const std::size_t after_five = text.find(" 5 ,") + 2;
  // find gives the zero-based offset of the blank before the 5, so the digit's own one-based
  // column is that offset plus 2. The blank after it is not counted.
  ASSERT_EQ(stored.skipped.size(), 2u);
  EXPECT_TRUE(stored.skipped[0].starts_with(std::string(kNoMatch) + " at line 1 column "));
  EXPECT_EQ(stored.skipped[1], std::string(kNoMatch) + " at line 1 column " + std::to_string(after_five));
}

TEST(StoredCookies, TextThatStopsReading) {
  const std::string good = std::string(kSessionText);
  // Unlike a bad cookie, broken list syntax ends the reading: cookies completed before that point
  // are kept, and skipped receives one last entry that says why it stopped. Columns count from 1
  // and include the opening bracket. For a good cookie of length n followed by "] x", the closing
  // bracket is at n + 2, the blank at n + 3 and the stray x at n + 4.
  struct Case {
    std::string text;
    std::size_t cookies;
    std::vector<std::string> skipped;
  } cases[] = {
      {"[]", 0, {}},
      {" [ ] \n\t", 0, {}},
      {"", 0, {"EOF while parsing a value at line 1 column 0"}},
      {"null", 0, {"invalid type: null, expected a sequence at line 1 column 4"}},
      {R"({"cookies":[]})", 0, {"invalid type: map, expected a sequence at line 1 column 0"}},
      {"[" + good + "] x", 1, {"trailing characters at line 1 column " + std::to_string(good.size() + 4)}},
      {"[" + good + "][]", 1, {"trailing characters at line 1 column " + std::to_string(good.size() + 3)}},
      {"[" + good + ",", 1, {"EOF while parsing a value at line 1 column " + std::to_string(good.size() + 2)}},
      {"[" + good + R"(,{"name":)", 1,
       {"EOF while parsing a value at line 1 column " + std::to_string(good.size() + 10)}},
      {"[" + good + ",]", 1, {"trailing comma at line 1 column " + std::to_string(good.size() + 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StoredCookies stored = cookies_from_column(c.text);
    EXPECT_EQ(stored.cookies.size(), c.cookies);
    EXPECT_EQ(stored.skipped, c.skipped);
  }
}

TEST(CookieJar, EmptyObjectAndArrayGiveTheDefaults) {
  for (Dialect d : kAll) {
    // No member of a jar is required, and an unknown one is passed over even when its value is
    // nested.
    for (std::string_view text : {"{}", "[]", R"({"other":[1,{"a":null}]})"}) {
      SCOPED_TRACE(text);
      auto jar = read<CookieJar>(d, text);
      ASSERT_TRUE(jar) << jar.error().text;
      EXPECT_EQ(*jar, CookieJar{});
      EXPECT_EQ(jar->model, "");
      // The default timestamp is the Unix epoch, not the current time, so two default jars compare
      // equal.
      EXPECT_EQ(jar->created_at, (DateTime{1970, 1, 1, 0, 0, 0, 0}));
    }
  }
}

// kSession is copied in while the program starts, so it must stay defined earlier in this same
// file. The last number of a DateTime is nanoseconds: 120'000'000 is written as .120, while 0 is
// written with no fraction at all.
const CookieJar kJar{"cookie_jar",
                     "cj_1",
                     DateTime{2024, 5, 1, 12, 30, 5, 0},
                     DateTime{2024, 5, 1, 12, 30, 5, 120'000'000},
                     "wk_1",
                     {kSession},
                     "Jar"};

TEST(CookieJar, ObjectFormRoundTrip) {
  const std::string text = codec::to_json_text(kJar);
  EXPECT_EQ(text, R"({"model":"cookie_jar","id":"cj_1","createdAt":"2024-05-01T12:30:05",)"
                  R"("updatedAt":"2024-05-01T12:30:05.120","workspaceId":"wk_1","cookies":[)" +
                      std::string(kSessionText) + R"(],"name":"Jar"})");
  const std::string sorted = codec::to_json_text(codec::to_json_value(kJar));
  EXPECT_EQ(sorted, R"({"cookies":[)" + std::string(kSessionSorted) +
                        R"(],"createdAt":"2024-05-01T12:30:05","id":"cj_1","model":"cookie_jar",)"
                        R"("name":"Jar","updatedAt":"2024-05-01T12:30:05.120","workspaceId":"wk_1"})");
  for (Dialect d : kAll) {
    EXPECT_EQ(read<CookieJar>(d, text), kJar);
    EXPECT_EQ(read<CookieJar>(d, sorted), kJar);
  }
}

TEST(CookieJar, ArrayFormIsPositional) {
  // The closing bracket is left off on purpose, so that the test can end the array with "]" or add
  // an eighth element first.
  const std::string full =
      R"(["cookie_jar","cj_1","2024-05-01T12:30:05","2024-05-01T12:30:05.120","wk_1",)"
      R"([["sid","42",{"HostOnly":"example.test"},"SessionEnd","/",false,true,"Lax"]],"Jar")";
  // Elements missing from the end take their defaults, so two strings fill model and id and leave
  // the other five members untouched.
  CookieJar head;
  head.model = "cookie_jar";
  head.id = "cj_1";
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    EXPECT_EQ(read<CookieJar>(d, full + "]"), kJar);
    EXPECT_EQ(read<CookieJar>(d, R"(["cookie_jar","cj_1"])"), head);
  }
  // The added comma is at column full.size() + 1, which puts the first letter of null at
  // full.size() + 2, the column expected from the text dialect.
  const std::string eight = full + ",null]";
  // Text stops at the surplus element itself.
  EXPECT_EQ(read<CookieJar>(Dialect::Text, eight).error().message(),
            "trailing characters at line 1 column " + std::to_string(full.size() + 2));
  // Here the array's full length is known, so the error can name all 8 elements; buffered content
  // reports the same count in different words.
  EXPECT_EQ(read<CookieJar>(Dialect::Value, eight).error().text,
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(read<CookieJar>(Dialect::Content, eight).error().text,
            "invalid length 8, expected 7 elements in sequence");
}

TEST(CookieJar, BadMemberFailsTheJar) {
  // A cookie that cannot be read fails the whole jar with the cookie's own error, in contrast to
  // cookies_from_column, which skips it. Cookies may be absent but not null. In [null] the first
  // position is the model, hence the complaint about a string.
  struct Case {
    std::string_view text;
    std::string_view error;  // on the text and value paths; buffered content names null apart
  } cases[] = {
      {R"({"cookies":[5]})", kNoMatch},
      {R"({"cookies":[{"name":"a"}]})", kNoMatch},
      {R"({"cookies":{}})", "invalid type: map, expected a sequence"},
      {R"({"cookies":null})", "invalid type: null, expected a sequence"},
      {R"([null])", "invalid type: null, expected a string"},
      {R"("jar")", "invalid type: string \"jar\", expected struct CookieJar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read<CookieJar>(Dialect::Text, c.text).error().text, c.error);
    EXPECT_EQ(read<CookieJar>(Dialect::Value, c.text).error().text, c.error);
  }
  EXPECT_EQ(read<CookieJar>(Dialect::Content, R"({"cookies":[5]})").error().text, kNoMatch);
  // Buffered content calls null a unit value, so this case cannot share the table's expected text.
  EXPECT_EQ(read<CookieJar>(Dialect::Content, R"({"cookies":null})").error().text,
            "invalid type: unit value, expected a sequence");
}

TEST(CookieJar, DebugForm) {
  // Timestamps print without quotes, unlike the strings around them, and the empty jar shows each
  // default in place.
  EXPECT_EQ(codec::to_debug(CookieJar{}),
            R"(CookieJar { model: "", id: "", created_at: 1970-01-01T00:00:00, )"
            R"(updated_at: 1970-01-01T00:00:00, workspace_id: "", cookies: [], name: "" })");
  EXPECT_EQ(codec::to_debug(kJar),
            R"(CookieJar { model: "cookie_jar", id: "cj_1", created_at: 2024-05-01T12:30:05, )"
            R"(updated_at: 2024-05-01T12:30:05.120, workspace_id: "wk_1", cookies: [)" +
                codec::to_debug(kSession) + R"(], name: "Jar" })");
}

}  // namespace
}  // namespace quib::models
