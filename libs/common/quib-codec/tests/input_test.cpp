// What outside input cannot do to the reader: change number reading through the process locale,
// slip invalid UTF-8 through, or make buffered content grow far beyond its text.
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cstring>
#include <cmath>
#include <locale.h>

#include "quib/codec/codec.hpp"
#include "quib/codec/testing/dialects.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::codec {
namespace {

using test_support::json_error;

// A locale whose decimal separator is a comma, made current for this thread while it lives.
class CommaLocale {
 public:
  // Tries the names in order and keeps the first one the system has; newlocale gives a null handle
  // for the others. If none is installed, the thread's locale is left as it was.
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                             "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
      locale_ = newlocale(LC_ALL_MASK, name, locale_t{});
      if (locale_ != locale_t{}) break;
    }
    // uselocale changes the calling thread only and returns the locale it replaces, which the
    // destructor has to put back.
    if (locale_ != locale_t{}) previous_ = uselocale(locale_);
  }
  ~CommaLocale() {
    if (locale_ != locale_t{}) {
      // The old locale is restored before the new one is freed, because a locale must not be freed
      // while a thread still uses it.
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  // Finding a locale by name is not enough: the separator in force is checked too, so that the
  // test cannot pass without a comma being active.
  bool active() const { return locale_ != locale_t{} && std::localeconv()->decimal_point[0] == ','; }

 private:
  // A null handle means no locale was found, and the destructor then does nothing.
  locale_t locale_{};
  locale_t previous_{};
};

TEST(Input, NumbersReadTheSameUnderACommaLocale) {
  CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma here (scripts/deps makes one)";
  // Just above the largest double, so it must fail instead of turning into infinity. The column is
  // that of the number's last character: 18 for the digits and point plus 4 for "e308".
  EXPECT_EQ(json_error("1.7976931348623159e308"), "number out of range at line 1 column 22");
  EXPECT_EQ(json_error("-1e400"), "number out of range at line 1 column 6");
  EXPECT_EQ(json_error("0.0001e400"), "number out of range at line 1 column 10");
  // Too small is not an error, unlike too large: the value becomes zero and keeps its sign.
  // 10000e-330 is 1e-326, below half of the smallest subnormal, so it is zero despite its large
  // leading digits.
  auto v = from_json_text<Json>(
      "[1.5e-400, -1.5e-400, 10000e-330, 1.7976931348623157e308, 0.5, 2.2250738585072014e-308,"
      " 123456789012345678901234567890.25, 4.9e-324]");
  ASSERT_TRUE(v) << v.error().message();
  const Json& a = *v;
  EXPECT_EQ(a[0].get<double>(), 0.0);
  // The sign is checked separately because 0.0 and -0.0 compare equal.
  EXPECT_FALSE(std::signbit(a[0].get<double>()));
  EXPECT_EQ(a[1].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(a[1].get<double>()));
  EXPECT_EQ(a[2].get<double>(), 0.0);
  EXPECT_EQ(a[3].get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(a[4].get<double>(), 0.5);
  EXPECT_EQ(a[5].get<double>(), 2.2250738585072014e-308);
  EXPECT_EQ(a[6].get<double>(), 123456789012345678901234567890.25);
  EXPECT_EQ(a[7].get<double>(), 4.9e-324);
  EXPECT_EQ(to_json_text(Json(1.25)), "1.25");
  EXPECT_EQ(from_json_text<double>("1.25"), 1.25);
}

// The one-step path for short decimals gives what the full conversion gives.
TEST(Input, ShortDecimalsReadCorrectlyRounded) {
  // Values around the limits of exact doubles. 9007199254740993 is 2^53 + 1, which lies midway
  // between two doubles and rounds to the even one, 9007199254740992; 1e22 is exact as a double,
  // while 1e23 is not.
  for (const char* text : {"0.1", "0.3", "1.005", "123.456", "9007199254740993", "9007199254740992.5",
                           "1e22", "1e23", "3.0e-22", "0.000001", "-2.5e-3", "17.000000000000001",
                           "0.30000000000000004", "1234567890123456789e3", "4.35"}) {
    SCOPED_TRACE(text);
    double expected = 0;
    // std::from_chars rounds correctly and ignores the locale, so it serves as the reference.
    std::from_chars(text, text + std::strlen(text), expected);
    EXPECT_EQ(from_json_text<double>(text), expected);
  }
}

TEST(Input, InvalidUtf8IsRefusedWhereItStands) {
  // Columns count bytes from 1 and point at the first byte of the bad sequence. In the case with
  // two A9 bytes, the quote is column 1, the valid character takes 2 and 3, and the stray byte is
  // 4. When a text has two faults the earlier one is reported, as with the control character
  // before FF.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"ab\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 4"},    // overlong
      {"\"\xF0\x80\x80\xAF\"", "invalid unicode code point at line 1 column 2"},  // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // past U+10FFFF
      {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},  // truncated
      {"\"\xE2\x82", "invalid unicode code point at line 1 column 2"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},  // stray continuation
      {"\"\xC3\xA9\xA9\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"0123456789abcdefghij\xC3(\"", "invalid unicode code point at line 1 column 22"},
      {"\"\\n\xC3(\"", "invalid unicode code point at line 1 column 4"},  // after an escape
      {"{\"k\xC3\":1}", "invalid unicode code point at line 1 column 4"},   // in a key
      {"[\n\"ok\",\n\"\xE9t\xE9\"]", "invalid unicode code point at line 3 column 2"},
      {"\"a\x01\xFF\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\xC3\xA9]", "expected value at line 1 column 2"},  // outside a string
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xC2\x80\"", "ok"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json_error(text), message);
  }
  // Every reader path: typed, skipped members and buffered content.
  EXPECT_EQ(from_json_text<std::string>("\"\xED\xBF\xBF\"").error().message(),
            "invalid unicode code point at line 1 column 2");
  using Map = std::map<std::string, int>;
  // The bad key comes after a good member: seven bytes up to the comma, then the quote, then the
  // fault at column 9.
  EXPECT_EQ(from_json_text<Map>("{\"a\":1,\"\xC0\x80\":2}").error().message(),
            "invalid unicode code point at line 1 column 9");
  TextReader reader("[{\"a\":\"x\xF8\"}]");
  Content content;
  auto s = reader.parse_content(content);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid unicode code point at line 1 column 9");
}

// An invalid subpart is the longest run that could still have begun a valid character. Bytes that
// can start nothing are replaced one by one.
TEST(Utf8, LossyTextReplacesEachMaximalInvalidSubpartOnce) {
  const std::string_view replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because "b" is a hex digit and would otherwise be taken into the escape.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a" + std::string(replacement) + "b");
  // A truncated three-byte sequence is one replacement; an encoded surrogate is three.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), std::string(replacement) + "x");
  // ED may not be followed by A0, so ED stands alone as the first subpart, and A0 and 80 are then
  // stray continuation bytes.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"),
            std::string(replacement) + std::string(replacement) + std::string(replacement));
}

TEST(Utf8, DecodesValidatesAndEncodesAlike) {
  // These are the edges where the encoded length changes from one byte up to four, the two
  // neighbours of the surrogate gap, and the first and last code points.
  for (char32_t cp : {0x0U, 0x7FU, 0x80U, 0x7FFU, 0x800U, 0xD7FFU, 0xE000U, 0xFFFFU, 0x10000U, 0x10FFFFU}) {
    std::string bytes;
    append_utf8(bytes, cp);
    char32_t back = 0;
    EXPECT_EQ(decode_utf8(bytes, 0, back), bytes.size());
    EXPECT_EQ(back, cp);
    EXPECT_TRUE(is_utf8(bytes));
  }
  // The index is in bytes: 100 letters, 2 bytes for the valid character and 40 more letters put
  // the lone C3 at 142.
  EXPECT_EQ(find_invalid_utf8(std::string(100, 'a') + "\xC3\xA9" + std::string(40, 'b') + "\xC3"), 142u);
  EXPECT_EQ(find_invalid_utf8("\xED\xA0\x80"), 0u);
  EXPECT_EQ(find_invalid_utf8(""), std::string_view::npos);
  // The result is the byte length of a white space character at the offset, or 0 when there is
  // none, which includes a sequence cut short.
  EXPECT_EQ(unicode_space_length("\xE3\x80\x80x", 0), 3u);     // U+3000
  EXPECT_EQ(unicode_space_length("\xC2\xA0", 0), 2u);          // U+00A0
  EXPECT_EQ(unicode_space_length("\xE2\x80\x8B", 0), 0u);      // U+200B is not white space
  EXPECT_EQ(unicode_space_length("\xE2\x80", 0), 0u);
  EXPECT_EQ(unicode_space_length("\x0B", 0), 1u);
}

// The count is how many bytes of an unfinished last character are present, not how many are
// missing: F0 9F is 2 of 4. The boolean function must be true exactly when that count is not 0.
TEST(Utf8, EndsInsideCharacterSeesOnlyACutShortLastCharacter) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0}, {"a", 0}, {"\xC3\xA9", 0}, {"\xE2\x82\xAC", 0}, {"\xF0\x9F\x98\x80", 0},
      {"ab\xF0\x9F\x98\x80", 0}, {"\xC3", 1}, {"a\xE2", 1}, {"\xE2\x82", 2}, {"\xF0", 1},
      {"\xF0\x9F", 2}, {"x\xF0\x9F\x98", 3},
  };
  for (const auto& [text, cut] : cases) {
    EXPECT_EQ(unfinished_character_bytes(text), cut) << testing::PrintToString(text);
    EXPECT_EQ(ends_inside_character(text), cut != 0) << testing::PrintToString(text);
  }
}

TEST(Content, IsOneWordAndKeepsEveryValue) {
  EXPECT_EQ(sizeof(Content), 8u);
  // One 64-bit word cannot hold a kind and also every 64-bit number, so the list takes both sides
  // of 2^61 and of -(2^60) as well as the extremes, where a value could lose bits.
  const Content values[] = {
      Content(), Content::boolean(true), Content::boolean(false), Content::u64(0),
      Content::u64((1ull << 61) - 1), Content::u64(1ull << 61), Content::u64(UINT64_MAX),
      Content::i64(-1), Content::i64(-(1ll << 60)), Content::i64(-(1ll << 60) - 1),
      Content::i64(INT64_MIN), Content::i64(INT64_MAX), Content::f64(0.5), Content::f64(0.1),
      Content::f64(-0.0), Content::f64(INFINITY), Content::f64(5e-324),
      Content::string("text"), Content::seq({Content::u64(1), Content::string("x")}),
      Content::map({{"k", Content::f64(0.1)}}),
  };
  for (const Content& v : values) {
    SCOPED_TRACE(v.describe());
    Content copy = v;
    EXPECT_EQ(copy.kind(), v.kind());
    EXPECT_EQ(copy.describe(), v.describe());
    // The conversions work on temporary copies, so copy and v keep their values for the checks
    // that follow.
    EXPECT_EQ(Content(copy).to_json(), Content(v).to_json());
    Content moved = std::move(copy);
    EXPECT_EQ(moved.describe(), v.describe());
    // A moved-from value must read as unit, not merely be valid, so looking at copy after the move
    // is intended.
    EXPECT_TRUE(copy.is_unit());
  }
  // The indexes are positions in the list above, so an entry inserted there shifts them. Index 9,
  // for example, is -(2^60) - 1.
  EXPECT_EQ(values[4].as_u64(), (1ull << 61) - 1);
  EXPECT_EQ(values[6].as_u64(), UINT64_MAX);
  EXPECT_EQ(values[9].as_i64(), -(1ll << 60) - 1);
  EXPECT_EQ(values[10].as_i64(), INT64_MIN);
  EXPECT_EQ(values[11].as_i64(), INT64_MAX);
  EXPECT_EQ(values[13].as_f64(), 0.1);
  EXPECT_TRUE(std::signbit(values[14].as_f64()));
  EXPECT_EQ(values[16].as_f64(), 5e-324);
  EXPECT_EQ(values[18].as_seq().at(1).as_string(), "x");
}

// A long list of small numbers: one word per element and no growth slack.
TEST(Content, BufferedListsKeepNoSlack) {
  std::string text = "[";
  // About 200 kB of text becomes 100,000 elements of 8 bytes, some 800 kB. Spare capacity from
  // growing the list would come on top of that.
  for (int i = 0; i < 100000; ++i) text += i == 0 ? "0" : ",0";
  text += ",[1,2.5,\"x\"],{\"a\":[true]}]";
  TextReader reader(text);
  Content content;
  ASSERT_TRUE(reader.parse_content(content));
  ASSERT_EQ(content.kind(), Content::Kind::Seq);
  const ContentSeq& seq = content.as_seq();
  EXPECT_EQ(seq.size(), 100002u);
  // Equal capacity and size means the finished list holds no spare room.
  EXPECT_EQ(seq.capacity(), seq.size());
  // Index 100000 is the nested list after the zeros, and 100001 the object, which makes 100002
  // elements in all.
  EXPECT_EQ(seq[100000].as_seq()[1].as_f64(), 2.5);
  EXPECT_EQ(seq[100001].as_map()[0].second.as_seq()[0].as_bool(), true);
}

}  // namespace
}  // namespace quib::codec
