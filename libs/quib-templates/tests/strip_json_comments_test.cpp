/*
 * Checks the removal of comments and trailing commas from JSON text that may contain template
 * tags, first on fixed samples and then on random values. Plain stripping works on any text, while
 * the `maybe_` variant falls back to its input when the stripped text is not JSON.
 */
#include <gtest/gtest.h>

#include "json_samples.hpp"
#include "quib/templates/strip_json_comments.hpp"

namespace quib::templates {
namespace {

TEST(StripJsonComments, WorkedExample) {
  const std::string input =
      "{\n"
      "  \"a\": 1,   // first\n"
      "  // whole line\n"
      "  \"b\": \"//\", /* block */ \"c\": 3\n"
      "}";
  EXPECT_EQ(strip_json_comments(input),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": \"//\", \"c\": 3\n"
            "}");
}

// Covers whitespace and commas as well as comments. Blank lines vanish and CRLF becomes LF, but a
// lone CR stays. A comma goes only when a closing bracket follows, so "[1," keeps it. Single
// quotes don't form strings, hence 'a // b' is cut at the slashes.
TEST(StripJsonComments, EdgeCases) {
  // Inside a tag `//` is kept, and a quoted `]}` doesn't end the tag, though after an unclosed
  // quote it does.
  struct Case {
    std::string_view input;
    std::string_view stripped;
  } cases[] = {
      {"a /* c */ b", "a b"},
      {"a\t/* c */\tb", "a\tb"},
      {"[1] /* unclosed\n\n more", "[1]"},
      {"/* only */", ""},
      {"/* only", ""},
      {"1 // to the end", "1"},
      {R"("a\"//b" // c)", R"("a\"//b")"},
      {"${[ x // y ]} // c", "${[ x // y ]}"},
      {"${[ f(a=']}') ]} // c", "${[ f(a=']}') ]}"},
      {"${[ f(a=') ]} // c", "${[ f(a=') ]}"},
      {"'a // b'", "'a"},
      {"$x $${[ a // b ]} $", "$x $${[ a // b ]} $"},
      {"a\r\nb\rc\n\n \t \nd\n", "a\nb\rc\nd"},
      {"\"abc\n\n def", "\"abc\n def"},
      {"[1,\n\t\u3000]", "[1\n\t\u3000]"},
      {"{\"a\":1, // c\n}", "{\"a\":1\n}"},
      {"[1, /* c */ ]", "[1 ]"},
      {"[1,", "[1,"},
      {"[1,  ", "[1,  "},
      {"[\",]\"]", "[\",]\"]"},
      {"${[ f(a, ]}", "${[ f(a ]}"},
      {"\"${[ f(a, ]}\"", "\"${[ f(a, ]}\""},
      {"\"a\\", "\"a\\"},
      {"", ""},
      {" \n\t\n", ""},
      {"€ // ü\n\u00A0", "€"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_json_comments(c.input), c.stripped);
  }
}

TEST(MaybeStripJsonComments, KeepsTheInputWhenTheResultIsNotJson) {
  // An unquoted tag isn't JSON, so that input keeps even its comment. Blank text strips to
  // nothing, which isn't JSON either, and comes back unchanged.
  struct Case {
    std::string_view input;
    std::string_view result;
  } cases[] = {
      {"{\"a\": ${[ n ]} // c\n}", "{\"a\": ${[ n ]} // c\n}"},
      {"${[ n ]}", "${[ n ]}"},
      {"{\"a\": \"${[ n ]}\" // c\n}", "{\"a\": \"${[ n ]}\"\n}"},
      {"{\r\n\"a\": [1,2,],\r\n\r\n}\r\n", "{\n\"a\": [1,2]\n}"},
      {"", ""},
      {" \n\t\n", " \n\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(maybe_strip_json_comments(c.input), c.result);
  }
}

TEST(StripJsonComments, ValidJsonStaysValidAndEqual) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const codec::Json value = test_support::random_json(rng);
    // -1 dumps on one line, 2 spreads the value over indented lines.
    for (const int indent : {-1, 2}) {
      const std::string text = value.dump(indent);
      SCOPED_TRACE(text);
      const std::string stripped = strip_json_comments(text);
      EXPECT_EQ(codec::Json::parse(stripped), value);
      EXPECT_EQ(maybe_strip_json_comments(text), stripped);
    }
  }
}

}  // namespace
}  // namespace quib::templates
