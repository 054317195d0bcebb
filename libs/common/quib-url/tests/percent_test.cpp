// The encoder with each kept set its callers use, and the form reading of a query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "quib/url/percent.hpp"

namespace quib::url {
namespace {

// Every byte once, so each row shows exactly which bytes its set keeps.
std::string every_byte() {
  std::string out;
  // The counter is an int because an unsigned char never reaches 256. Ascending order matters to
  // kept_bytes: a "%" left as it is gets "&" after it, which is no hex digit, so it is not taken
  // for an escape.
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  return out;
}

// The bytes that came through unescaped (an escape's hex digits are not counted).
std::string kept_bytes(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
      i += 2;
      continue;
    }
    out.push_back(encoded[i]);
  }
  return out;
}

constexpr std::string_view kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

TEST(PercentEncode, EachCallersKeptSet) {
  const std::string printable = [] {
    std::string out;
    // 0x21 to 0x7E, the printable ASCII characters without the space; the opaque host row adds the
    // space back.
    for (int b = 0x21; b < 0x7F; ++b) out.push_back(static_cast<char>(b));
    return out;
  }();
  // The encoded bytes come out in byte order while the rows list alphanumerics first, so both
  // sides are sorted before comparing. A byte that is missing or comes twice still shows.
  auto sorted = [](std::string text) {
    std::ranges::sort(text);
    return text;
  };
  struct Case {
    const char* user;
    KeptSet kept;
    EncodeOptions options;
    std::string kept_bytes;
  };
  // The "+" in the form row is the encoded space: a real plus is outside kFormKept and becomes
  // "%2B", so just one is counted.
  const Case cases[] = {
      {"a record's path value, a query parameter", kUnreserved, {}, std::string(kAlnum) + "-._~"},
      {"a form value (space as +)", kFormKept, {.space_as_plus = true}, std::string(kAlnum) + "*-._+"},
      {"a plugin name in a registry path", KeptSet::alnum_and("-._~!$&'()*+,;=:@/"), {},
       std::string(kAlnum) + "-._~!$&'()*+,;=:@/"},
      {"a redirect target after its authority", KeptSet::range(0x21, 0x7E), {}, printable},
      {"an asset path", KeptSet::alnum_and("/-._~"), {}, std::string(kAlnum) + "/-._~"},
      {"an opaque host", KeptSet::range(0x20, 0x7E), {}, " " + printable},
  };
  const std::string bytes = every_byte();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string encoded = percent_encode(bytes, c.kept, c.options);
    EXPECT_EQ(sorted(kept_bytes(encoded)), sorted(c.kept_bytes));
    // The round trip needs the decoder that matches the options, as percent_decode would leave the
    // space's "+" a plus. The rows that keep "%" pass because in this input no hex digits follow
    // it.
    EXPECT_EQ(c.options.space_as_plus ? form_decode(encoded) : percent_decode(encoded), bytes);
  }
  // 0xFF is above the ASCII range, so it checks that the encoder indexes its tables with an
  // unsigned byte: both halves are 15, giving "FF".
  EXPECT_EQ(percent_encode("a b\xff/", kUnreserved), "a%20b%FF%2F");
  EXPECT_EQ(form_encode("a b&c=d*"), "a+b%26c%3Dd*");
}

TEST(PercentEncode, KeepEscapesLeavesOnlyWholeEscapes) {
  // The WebSocket URL's set: printable ASCII but "<>\"`{}|\\^" and a "%" that starts no escape.
  const KeptSet kept = KeptSet::range(0x21, 0x7E).without("<>\"`{}|\\^%");
  struct Case {
    const char* text;
    const char* encoded;
  };
  // "%" is not in this set, so "%20" survives through keep_escapes alone. "/%4" ends one digit
  // short, so its "%" becomes "%25" and the 4 follows as it is; "é" is two bytes in UTF-8 and
  // gives two escapes.
  const Case cases[] = {
      {"/a%20b", "/a%20b"},      {"/100%", "/100%25"},   {"/%zz", "/%25zz"},
      {"/%4", "/%254"},          {"/{x} y", "/%7Bx%7D%20y"}, {"/é", "/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode(c.text, kept, {.keep_escapes = true}), c.encoded);
  }
}

TEST(PercentDecode, MalformedEscapesStayAndPlusIsASpaceOnlyInForms) {
  // %41 is 65, "A", and %4a is 74, "J", so lower-case digits read too. In "%4%" the second "%" is
  // no hex digit, so all three characters stay.
  EXPECT_EQ(percent_decode("a%41%4a+%zz%4%"), "aAJ+%zz%4%");
  EXPECT_EQ(form_decode("a%41%4a+%zz%4%"), "aAJ %zz%4%");
  // The length is given because the expected text starts with a NUL, at which a plain C string
  // would end.
  EXPECT_EQ(percent_decode("%00%ff"), std::string("\0\xff", 2));
}

TEST(QueryParam, FormDecodedAndTheFirstWins) {
  struct Case {
    const char* url;
    const char* name;
    std::optional<std::string> value;
  };
  // "%61" is "a", so names are compared after decoding, and "A" does not match "a". "/?a" gives an
  // empty value, unlike an absent name, which gives none.
  const Case cases[] = {
      {"/?a=1&a=2", "a", "1"},
      {"/?a", "a", ""},
      {"/?b=1", "a", std::nullopt},
      {"/x", "a", std::nullopt},
      {"/?%61=x%20y+z", "a", "x y z"},
      {"/?a=%zz", "a", "%zz"},
      {"/?A=1", "a", std::nullopt},
      {"/?x=1#a=2", "a", std::nullopt},
      {"/?&&a=1", "a", "1"},
      {"/?a=%ff", "a", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(query_param(c.url, c.name), c.value);
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "=v" is not an empty piece, so it stays as a pair with an empty name.
  EXPECT_EQ(query_pairs("quib://import-data?url=a%3Db&name=My+Data&=v&k"),
            (Pairs{{"url", "a=b"}, {"name", "My Data"}, {"", "v"}, {"k", ""}}));
}

}  // namespace
}  // namespace quib::url
