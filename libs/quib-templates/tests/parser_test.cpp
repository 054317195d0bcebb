/*
 * Checks the template parser and the token writer against each other. Parser cases compare the
 * tokens of an input with an expected list, given as JSON or built in place, and the worked
 * examples also write both lists back to text. Separate tests cover the two inputs that make
 * parsing fail, bad base64 and calls nested too deeply; other malformed tags are expected to come
 * back as raw text. The writer tests start from tokens, and one of them parses the result again.
 */
#include <gtest/gtest.h>

#include "quib/codec/codec.hpp"
#include "quib/templates/parser.hpp"

namespace quib::templates {
namespace {

// The samples are bare JSON arrays, so they are read as a vector and wrapped afterwards. A bad
// sample is reported here and gives an empty list, which then fails the caller's comparison too,
// since a parsed template ends in at least an eof token.
Tokens tokens_from_json(std::string_view json) {
  auto tokens = codec::from_json_text<std::vector<Token>>(json);
  EXPECT_TRUE(tokens) << tokens.error().message();
  return Tokens{tokens ? *tokens : std::vector<Token>{}};
}

// The written form is the normal form, not necessarily the input. Spacing inside a tag is evened
// out, f(a 'x') gains its equals sign, a null argument disappears, and b64'aGk' becomes 'hi'
// because it holds no control character. One backslash before ${[ is removed and makes the tag raw
// text, while two are both kept and the tag is still parsed.
TEST(Parser, WorkedExamplesBothWays) {
  struct Case {
    std::string_view input;
    std::string_view tokens;
    std::string_view written;
  } cases[] = {
      {"Hello ${[ name ]}!",
       R"([{"type":"raw","text":"Hello "},{"type":"tag","val":{"type":"var","name":"name"}},{"type":"raw","text":"!"},{"type":"eof"}])",
       "Hello ${[ name ]}!"},
      {"${[fn(a=b, c=true)]}",
       R"([{"type":"tag","val":{"type":"fn","name":"fn","args":[{"name":"a","value":{"type":"var","name":"b"}},{"name":"c","value":{"type":"bool","value":true}}]}},{"type":"eof"}])",
       "${[ fn(a=b, c=true) ]}"},
      {R"(${[ greet(who = 'O\'Brien') ]})",
       R"([{"type":"tag","val":{"type":"fn","name":"greet","args":[{"name":"who","value":{"type":"str","text":"O'Brien"}}]}},{"type":"eof"}])",
       R"(${[ greet(who='O\'Brien') ]})"},
      {"${[ f(a 'x') ]}",
       R"([{"type":"tag","val":{"type":"fn","name":"f","args":[{"name":"a","value":{"type":"str","text":"x"}}]}},{"type":"eof"}])",
       "${[ f(a='x') ]}"},
      {"${[ f(path='/tmp/a', enc=null) ]}",
       R"([{"type":"tag","val":{"type":"fn","name":"f","args":[{"name":"path","value":{"type":"str","text":"/tmp/a"}},{"name":"enc","value":{"type":"null"}}]}},{"type":"eof"}])",
       "${[ f(path='/tmp/a') ]}"},
      {"${[ b64'aGk' ]}", R"([{"type":"tag","val":{"type":"str","text":"hi"}},{"type":"eof"}])",
       "${[ 'hi' ]}"},
      {"${[ b64'YQpi' ]}", R"([{"type":"tag","val":{"type":"str","text":"a\nb"}},{"type":"eof"}])",
       "${[ b64'YQpi' ]}"},
      {R"(${[ 'a\nb' ]})", R"([{"type":"tag","val":{"type":"str","text":"anb"}},{"type":"eof"}])",
       "${[ 'anb' ]}"},
      {R"(\${[ x ]})", R"([{"type":"raw","text":"${[ x ]}"},{"type":"eof"}])", "${[ x ]}"},
      {R"(\\${[ x ]})",
       R"([{"type":"raw","text":"\\\\"},{"type":"tag","val":{"type":"var","name":"x"}},{"type":"eof"}])",
       R"(\\${[ x ]})"},
      {"${[ x ] }", R"([{"type":"raw","text":"${[ x ] }"},{"type":"eof"}])", "${[ x ] }"},
      {"${[ f(a) ]}", R"([{"type":"raw","text":"${[ f(a) ]}"},{"type":"eof"}])", "${[ f(a) ]}"},
      {"${[ f(a='x',) ]}", R"([{"type":"raw","text":"${[ f(a='x',) ]}"},{"type":"eof"}])",
       "${[ f(a='x',) ]}"},
      {"${[ 123 ]}", R"([{"type":"tag","val":{"type":"var","name":"123"}},{"type":"eof"}])",
       "${[ 123 ]}"},
      {"x${[ ${[ y ]} ]}",
       R"([{"type":"raw","text":"x${[ "},{"type":"tag","val":{"type":"var","name":"y"}},{"type":"raw","text":" ]}"},{"type":"eof"}])",
       "x${[ ${[ y ]} ]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_template(c.input);
    // ASSERT leaves the whole test, so later cases do not run. It is needed because the lines
    // below dereference the result.
    ASSERT_TRUE(parsed) << parsed.error().message();
    const Tokens expected = tokens_from_json(c.tokens);
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(parsed->to_string(), c.written);
    // Writing the tokens read from JSON as well shows that the JSON form carries all the writer
    // needs.
    EXPECT_EQ(expected.to_string(), c.written);
  }
}

// Input, and its tokens written back (the parser's output in text form) or, for raw-only
// results, the raw text itself.
TEST(Parser, EdgeCases) {
  // A tag that does not parse joins the text before it in one raw token, as "ab${[" shows. Names
  // have different rules by place: a.b-c is a variable but my-fn() is no call, and .x() is a call
  // but .x is no variable. With three backslashes, two remain and the tag is raw text. Repeated
  // argument names are both kept, in order.
  struct Case {
    std::string_view input;
    std::vector<Token> tokens;
  } cases[] = {
      {"", {TokenEof{}}},
      {"plain text", {TokenRaw{"plain text"}, TokenEof{}}},
      {"${[a]}${[b]}", {TokenTag{ValVar{"a"}}, TokenTag{ValVar{"b"}}, TokenEof{}}},
      {"ab${[", {TokenRaw{"ab${["}, TokenEof{}}},
      {"${[ ]}", {TokenRaw{"${[ ]}"}, TokenEof{}}},
      {"${[]}", {TokenRaw{"${[]}"}, TokenEof{}}},
      {"${[x]}", {TokenTag{ValVar{"x"}}, TokenEof{}}},
      // No-break space, ideographic space, line separator around the value.
      {"${[\u00A0x\u3000]}", {TokenTag{ValVar{"x"}}, TokenEof{}}},
      {"${[\u2028x\u205F]}", {TokenTag{ValVar{"x"}}, TokenEof{}}},
      {"${[ f( ) ]}", {TokenTag{ValFn{"f", {}}}, TokenEof{}}},
      {"${[ f (a=b) ]}", {TokenRaw{"${[ f (a=b) ]}"}, TokenEof{}}},
      {"${[ a.b-c ]}", {TokenTag{ValVar{"a.b-c"}}, TokenEof{}}},
      {"${[ _x ]}", {TokenTag{ValVar{"_x"}}, TokenEof{}}},
      {"${[ b64 ]}", {TokenTag{ValVar{"b64"}}, TokenEof{}}},
      {"${[ True ]}", {TokenTag{ValVar{"True"}}, TokenEof{}}},
      {"${[ null ]}", {TokenTag{ValNull{}}, TokenEof{}}},
      {"${[ false ]}", {TokenTag{ValBool{false}}, TokenEof{}}},
      {"${[ -x ]}", {TokenRaw{"${[ -x ]}"}, TokenEof{}}},
      {"${[ .x ]}", {TokenRaw{"${[ .x ]}"}, TokenEof{}}},
      {"${[ .x() ]}", {TokenTag{ValFn{".x", {}}}, TokenEof{}}},
      {"${[ ünï() ]}", {TokenTag{ValFn{"ünï", {}}}, TokenEof{}}},
      {"${[ ١٢ ]}", {TokenTag{ValVar{"١٢"}}, TokenEof{}}},
      {R"(\\\${[ x ]})", {TokenRaw{R"(\\${[ x ]})"}, TokenEof{}}},
      {"${[ f(a='x' b='y') ]}", {TokenRaw{"${[ f(a='x' b='y') ]}"}, TokenEof{}}},
      {"${[ f('x') ]}", {TokenRaw{"${[ f('x') ]}"}, TokenEof{}}},
      {"${[ my-fn() ]}", {TokenRaw{"${[ my-fn() ]}"}, TokenEof{}}},
      {"${[ 'it''s' ]}", {TokenRaw{"${[ 'it''s' ]}"}, TokenEof{}}},
      {R"(${[ f(a="x") ]})", {TokenRaw{R"(${[ f(a="x") ]})"}, TokenEof{}}},
      {R"(${[ 'abc\)", {TokenRaw{R"(${[ 'abc\)"}, TokenEof{}}},
      {"${[ b64'' ]}", {TokenTag{ValStr{""}}, TokenEof{}}},
      {"${[ f(a=g(b=h(c=1))) ]}",
       {TokenTag{ValFn{"f", {FnArg{"a", ValFn{"g", {FnArg{"b", ValFn{"h", {FnArg{"c", ValVar{"1"}}}}}}}}}}},
        TokenEof{}}},
      {"${[ f(a=1, a=2) ]}",
       {TokenTag{ValFn{"f", {FnArg{"a", ValVar{"1"}}, FnArg{"a", ValVar{"2"}}}}}, TokenEof{}}},
      // Bytes that are not UTF-8 pass through raw text unchanged.
      {"a\xff${[x]}\xc3", {TokenRaw{"a\xff"}, TokenTag{ValVar{"x"}}, TokenRaw{"\xc3"}, TokenEof{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_template(c.input);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The eof token is part of the comparison, so each expected list has to end with it.
    EXPECT_EQ(parsed->tokens, c.tokens);
  }
}

// Bad base64 fails the whole parse, even in a tag that would otherwise have become raw text: one
// case never closes its tag and another lacks the argument name. Padding and the + and / of the
// standard alphabet are refused. "_w" is sound base64 but decodes to the byte FF, which is not
// UTF-8, hence the different message.
TEST(Parser, Base64Errors) {
  struct Case {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {"${[ b64'aGk=' ]}", "Render Error: Failed to decode string aGk="},
      {"${[ f(=b64'!!') ]}", "Render Error: Failed to decode string !!"},
      {"${[ b64'!!'", "Render Error: Failed to decode string !!"},
      {"${[ b64'_w' ]}", "Render Error: Failed to decode utf8 string _w"},
      {"${[ b64'a' ]}", "Render Error: Failed to decode string a"},
      {"${[ b64'aR' ]}", "Render Error: Failed to decode string aR"},  // leftover bits
      {"${[ f(a=x, b=b64'+/' ]}", "Render Error: Failed to decode string +/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_template(c.input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), TemplateErrorKind::RenderError);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // Outside a tag it is only text.
  auto raw = parse_template("b64'!!'");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->tokens, (std::vector<Token>{TokenRaw{"b64'!!'"}, TokenEof{}}));
}

// Builds calls inside calls: a closed depth of 2 is ${[ f(a=f(a=x)) ]}, and the open form stops
// after the x. Exactly kMaxCallNesting levels must still parse to one tag and the eof token.
TEST(Parser, DeepNestingFailsWithARenderErrorInsteadOfOverflowingTheStack) {
  const auto nested = [](std::size_t depth, bool closed) {
    std::string text = "${[ ";
    for (std::size_t i = 0; i < depth; ++i) text += "f(a=";
    text += "x";
    if (closed) text += std::string(depth, ')') + " ]}";
    return text;
  };
  auto at_limit = parse_template(nested(kMaxCallNesting, true));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->tokens.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TokenTag>(at_limit->tokens[0]));

  // The unclosed text must also fail on depth, not end up as raw text. The expected message spells
  // the limit out as a number and does not follow kMaxCallNesting.
  for (const bool closed : {true, false}) {
    auto deep = parse_template(nested(1'000'000, closed));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(),
              "Render Error: Function calls nested deeper than 100 levels");
  }
}

// A control character anywhere switches the string to base64, while quotes, backslashes and
// non-ASCII letters stay in the quoted form. U+0085 is two bytes in UTF-8, so that case needs the
// writer to look at characters and not bytes.
TEST(Writer, StringsQuotedOrInBase64AndRoundTrip) {
  struct Case {
    std::string text;
    std::string_view written;
  } cases[] = {
      {"a\tb", "b64'YQli'"},
      {"a\nb", "b64'YQpi'"},
      {std::string("\x7f", 1), "b64'fw'"},
      {"\u0085", "b64'woU'"},
      {R"(it's a \ back)", R"('it\'s a \\ back')"},
      {"ünï €", "'ünï €'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser ends its list with eof, so the token is included here for the round trip to
    // compare equal.
    const Tokens tokens{{TokenTag{ValStr{c.text}}, TokenEof{}}};
    const std::string written = tokens.to_string();
    EXPECT_EQ(written, "${[ " + std::string(c.written) + " ]}");
    auto back = parse_template(written);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, tokens);
  }
}

// These tokens could not all come from the parser: it takes my-fn() as raw text, and here a raw
// token follows eof. The writer copies the names as they are, writes nothing for eof and carries
// on with the tail.
TEST(Writer, WritesTokensFromJsonWithoutChecks) {
  const Tokens tokens{{TokenRaw{"a ${[ b"}, TokenTag{ValVar{"my var"}},
                       TokenTag{ValFn{"my-fn", {FnArg{"x", ValBool{true}}}}}, TokenEof{},
                       TokenRaw{"tail"}}};
  EXPECT_EQ(tokens.to_string(), "a ${[ b${[ my var ]}${[ my-fn(x=true) ]}tail");
}

}  // namespace
}  // namespace quib::templates
