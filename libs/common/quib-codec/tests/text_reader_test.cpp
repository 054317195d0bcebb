#include <gtest/gtest.h>

#include "quib/codec/codec.hpp"
#include "quib/codec/testing/dialects.hpp"

namespace quib::codec {
namespace {

using test_support::json_error;

TEST(TextReader, SyntaxErrorsCarryTheirTextAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"[]x", "trailing characters at line 1 column 3"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"[]\f", "trailing characters at line 1 column 3"},
      {"[] \t\r\n ", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"\n\n  @", "expected value at line 3 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_error(c.text), c.message);
  }
}

// "ok", or the message of the text skipped as one value and then finished.
std::string skip_error(std::string_view text) {
  TextReader reader(text);
  auto skipped = reader.skip_value();
  if (skipped) skipped = reader.finish();
  return skipped ? "ok" : skipped.error().message();
}

// Skipping checks strings where they stand, without building them: it must refuse exactly what
// reading refuses, with the same text and position. Each byte of strings with escapes (some
// past the word-at-a-time runs) is replaced in turn by bytes that matter to a string's rules.
TEST(TextReader, SkippingAStringRefusesWhatReadingRefuses) {
  const std::string_view bases[] = {
      R"(["plain text long enough for words\n\"quoted\" \\ \/ \b\f\r\t end", "k"])",
      R"({"key \u00e9": "\ud83d\ude00 after a pair, then more plain text \u0041"})",
      "[\"\xC3\xA9 caf\xC3\xA9 \\n \xF0\x9F\x98\x80 and \\u20AC, eight-byte runs of text\"]",
  };
  const char replacements[] = {'"', '\\', 'u', 'n', 'x', 'D', '8', '0', '\x01', '\x7f', '\x80', '\xC3', '\xFF', ' '};
  for (std::string_view base : bases) {
    SCOPED_TRACE(base);
    ASSERT_EQ(skip_error(base), "ok");
    ASSERT_EQ(json_error(base), "ok");
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (char replacement : replacements) {
        std::string text(base);
        text[at] = replacement;
        ASSERT_EQ(skip_error(text), json_error(text)) << "at " << at << ": " << text;
      }
      // Cut short there too.
      ASSERT_EQ(skip_error(base.substr(0, at)), json_error(base.substr(0, at))) << "cut at " << at;
    }
  }
}

// Strings with escapes are read in plain runs between them: the value is nlohmann's, whatever
// the runs' lengths against the eight-byte steps.
TEST(TextReader, EscapedStringsReadAsTheReferenceParserReadsThem) {
  for (std::size_t run : {0, 1, 7, 8, 9, 15, 16, 17, 64}) {
    const std::string plain(run, 'x');
    for (const std::string& text :
         {"[\"\\\"" + plain + "\\n" + plain + "\"]", "[\"" + plain + "\\u00e9" + plain + "\xC3\xA9" + plain + "\\\\\"]",
          "{\"k\":\"{\\\"text\\\":\\\"" + plain + "\\\"}\"}"}) {
      SCOPED_TRACE(text);
      Json ours;
      TextReader reader(text);
      ASSERT_TRUE(reader.parse_json(ours));
      ASSERT_TRUE(reader.finish());
      EXPECT_EQ(ours, Json::parse(text));
    }
  }
}

TEST(TextReader, NumbersKeepTheirKind) {
  auto v = from_json_text<Json>(R"([0, 18446744073709551615, 18446744073709551616, -9223372036854775808,
                                    -9223372036854775809, -0, 1.0, 1e2, "\u00e9\ud83d\ude00"])");
  ASSERT_TRUE(v) << v.error().message();
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(std::signbit(a[5].get<double>()));
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_EQ(a[8].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(TextReader, NestingBudgetAllows127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(from_json_text<Json>(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = from_json_text<Json>(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::RecursionLimit);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 128");
}

// The budget counts brackets outside strings only, however a string escapes its quotation marks.
TEST(TextReader, NestingBudgetCountsBracketsOutsideStrings) {
  const std::string deep(127, '[');
  const std::string closed(127, ']');
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {deep + closed, true},
      {deep + "[" + closed + "]", false},
      {deep + R"("[\"[\\")" + closed, true},
      {R"("\\")" + deep + "[" + closed + "]", false},
      {R"("a\"[" )" + deep + closed, true},
      {R"("\\\"[" )" + deep + "[" + closed + "]", false},
      {R"("\\" "[")" + deep + closed, true},
      {"\"unterminated " + deep + "[", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    EXPECT_EQ(TextReader::within_nesting_budget(c.text), c.within);
  }
}

TEST(TextReader, RepeatedKeyKeepsTheLastValueInPlace) {
  auto v = from_json_text<Json>(R"({"b": 1, "a": 2, "a": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_text(*v), R"({"a":3,"b":1})");
}

TEST(TextWriter, EscapesOnlyWhatJsonRequires) {
  Json v = std::string("q\"b\\n\nc\x01 t\t/\x7f\xC3\xA9\b\f\r");
  EXPECT_EQ(to_json_text(v), "\"q\\\"b\\\\n\\nc\\u0001 t\\t/\x7f\xC3\xA9\\b\\f\\r\"");
}

// Each byte, at each offset of texts that end inside, at and past the writer's blocks of
// sixteen and eight bytes, is written as nlohmann's dump writes it (bytes from 0x80 on, which
// the dump reads as UTF-8, go as they are).
TEST(TextWriter, EachByteAtEachOffsetIsEscapedAsTheReferenceEscapesIt) {
  int mismatches = 0;
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 24, 40}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        const std::string expected = byte < 0x80 ? Json(text).dump() : "\"" + text + "\"";
        const std::string written = to_json_text(Json(text));
        if (written != expected && ++mismatches <= 5) {
          ADD_FAILURE() << "byte " << byte << " at " << at << " of " << length << ": " << written;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(TextWriter, AsciiEscapingOfWholeTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {R"({"a":"x\\y\n"})", R"({"a":"x\\y\n"})"},
      {"\xC3\xA9", "\\u00E9"},
      {"\xC3\xBF", "\\u00FF"},
      {"\xE2\x82\xAC", "\\u20AC"},
      {"\xEF\xBF\xBF", "\\uFFFF"},
      {"\xF0\x90\x80\x80", "\\uD800\\uDC00"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
      {"a\xFF" "b", "a\\uFFFDb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ascii_escape_json_text(in), out) << in;
  // An escaped name reads back as the same name.
  const std::string text = ascii_escape_json_text("[\"Caf\xC3\xA9 \xF0\x9F\x98\x80\"]");
  EXPECT_EQ(from_json_text<Json>(text)->at(0).get<std::string>(), "Caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// Written piece by piece, whatever the cuts, it is the whole text escaped to ASCII and then
// written as a string; a long text crosses many of its blocks.
TEST(TextWriter, JsonTextInAStringMatchesEscapingTheWholeText) {
  const std::string long_text = [] {
    std::string text = "[";
    for (int i = 0; i < 40'000; ++i) text += R"({"n":"Caf\u00e9 \"q\"","m":")" "\xC3\xA9\xF0\x9F\x98\x80" R"("},)";
    return text + "0]";
  }();
  const std::string texts[] = {
      "",
      R"([{"a":"x\\y\n\"q\""},1.5,null])",
      "[\"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]",
      "a\xFF" "b\xC3",
      std::string("raw\x01\n\tcontrol"),
      long_text,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const std::string expected = to_json_text(Json(ascii_escape_json_text(text)));
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, text.size()}) {
      SCOPED_TRACE(cut);
      // Cut on a character boundary, as the writer's callers do.
      std::size_t at = std::min(cut, text.size());
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
      JsonTextInString writer;
      writer.append(std::string_view(text).substr(0, at));
      writer.append(std::string_view(text).substr(at));
      EXPECT_EQ(writer.take(), expected);
    }
  }
}

TEST(TextWriter, ValueNumbersUseTheNumberText) {
  Json v = Json::array({3.0, 100.0, 0.0, 1e16, 1e-7, 1.5e-7, -2, 7u});
  EXPECT_EQ(to_json_text(v), "[3.0,100.0,0.0,1e+16,1e-7,1.5e-7,-2,7]");
}

}  // namespace
}  // namespace quib::codec
